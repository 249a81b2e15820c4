// card_protection.cpp - the protection indicator, the transaction block and the card-data
// helpers of the host messages.
#include "card_protection.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "bin_query.h"
#include "aux_routines.h"
#include "field_builder_util.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "tlv_walker.h"

namespace {

// Works out the card-protection indicator and the transaction block, and checks or reshapes card
// data while a host message is built. Most methods read the request from the context and the rules
// from issuer, terminal or establishment records, so those must be current before a call.
// CipherCardData joins kind and flag into one indicator. FillTransactionBlock runs after the
// message is laid out, since it overwrites a position noted in the context. CheckTrack1 passes the
// card number to the module's work area and log record, which later calls share.
const char kAuditId[] = "corvanet/cripto";

// The line comes from the caller, because __LINE__ expanded here would point at this helper and
// not at the place where the settings failed to decide.
void AuditNoCipherData(const char* function, int line)
{
    WriteAuditText('\0', kNoCipherDataText, kAuditId, function, __FILE__, line);
}

bool SettingsKnown()
{
    return fb::Ctx().CipherFlags[0] != 0;
}

// The kind a setting character stands for; 0 when it does not decide.
char KindOfSetting(char setting)
{
    // The character '0' is non-zero and therefore counts as a decision, while the number 0 sends
    // the caller on to its next source. Setting '3' thus settles the kind as '0'.
    switch (setting) {
    case '1':
        return '1';
    case '2':
        return '2';
    case '3':
        return '0';
    case '5':
        return '4';
    default:
        return 0;
    }
}

bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool AllHex(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!IsHexDigit(text[i])) return false;
    return true;
}

bool AllDigits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Stops at the first non-digit, so "012" followed by a zero byte gives 12 and text without leading
// digits gives 0. Up to 19 digits fit the 64-bit result.
uint64_t DigitsValue(const char* text, size_t room)
{
    uint64_t v = 0;
    for (size_t i = 0; i < room && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint64_t(text[i] - '0');
    return v;
}

}  // namespace

// ----- protection indicator -------------------------------------------------------------------

char RetornaTipoCriptografia()
{
    const TransactionContext& ctx = fb::Ctx();
    if (SettingsKnown()) {
        if (const char k = KindOfSetting(ctx.CipherKind[0])) return k;
        if (const char k = KindOfSetting(ctx.CipherKind[2])) return k;
    }
    // Also reached with known settings when neither kind character decides, as when the request
    // has no "TCRIP:" field.
    if (!fb::HasPinBlock()) return '0';
    AuditNoCipherData("RetornaTipoCriptografia", __LINE__);
    return '2';
}

char RetornaFlagCartaoCriptografado()
{
    if (SettingsKnown()) {
        switch (fb::Ctx().CipherKind[1]) {
        case '1':
            return '1';
        case '2':
            return '2';
        case '3':
            return '0';
        default:
            break;
        }
    }
    // Reached when the settings are unknown and also when they are known but the flag character is
    // not '1', '2' or '3'.
    AuditNoCipherData("RetornaFlagCartaoCriptografado", __LINE__);
    return '2';
}

void RetornaStringCripto(char kind, char flag, char out[2])
{
    // Flag '0' gives "0N" whatever the kind is. Otherwise kind '2' with flag '1' gives "S8", and
    // kind '0' with flag '2' gives "S3" through the default case. Two characters are written
    // without a terminator.
    const char* text = "0N";
    if (flag != '0') {
        switch (kind) {
        case '1':
            text = "S7";
            break;
        case '2':
            text = flag == '2' ? "S3" : "S8";
            break;
        case '4':
            text = flag == '2' ? "S6" : "S5";
            break;
        default:
            text = flag == '1' ? "S7" : (flag == '2' ? "S3" : "0N");
            break;
        }
    }
    out[0] = text[0];
    out[1] = text[1];
}

void CipherIndicatorFromEstablishment(char out[2])
{
    static const char kValues[3] = {'1', '2', '4'};
    char kind = '0', flag = '0';
    const CompanyTableEntry* e = CurrentEstablishment();
    // Without an establishment or a crypto table the count is 0, both searches are skipped and the
    // result is "00".
    const int count = e && e->tables.crypto ? e->tables.cryptoCount : 0;
    // The switch is the outer loop, so its order outranks the record order: if record 0 sets only
    // position 3 and record 1 sets position 2, the kind is '1'. The flag is searched separately
    // and may come from another record.
    for (int s = 0; s < 3 && kind == '0'; ++s)
        for (int i = 0; i < count && kind == '0'; ++i)
            if (e->tables.crypto[size_t(i) * kCryptoRecordWidth + 2 + s] == '1') kind = kValues[s];
    for (int s = 0; s < 3 && flag == '0'; ++s)
        for (int i = 0; i < count && flag == '0'; ++i)
            if (e->tables.crypto[size_t(i) * kCryptoRecordWidth + 5 + s] == '1') flag = kValues[s];
    out[0] = kind;
    out[1] = flag;
}

void CipherCardData(char out[2])
{
    // With unknown settings the flag falls back to '2', so the indicator is "S3" whether the kind
    // came out as '0' or '2'. With a PIN block both calls write the audit text.
    const char kind = RetornaTipoCriptografia();
    const char flag = RetornaFlagCartaoCriptografado();
    RetornaStringCripto(kind, flag, out);
}

// ----- transaction block ------------------------------------------------------------------------

bool HasTransactionKey()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e && strnlen(e->cryptoA.key, sizeof e->cryptoA.key) == 32 && AllHex(e->cryptoA.key, 32);
}

int ComputeTransactionBlock(const char* nsu, const char* amount, const char* key, char out[16])
{
    // The amount as the terminal typed it (1 to 12 digits) stands for the 12 digits sent in bit 4.
    const size_t amountLength = amount ? strnlen(amount, 13) : 0;
    if (!nsu || !key || strnlen(nsu, 7) != 6 || amountLength == 0 || amountLength > 12 || strnlen(key, 33) != 32 ||
        !AllDigits(nsu, 6) || !AllDigits(amount, amountLength) || !AllHex(key, 32))
        return 0;
    // Amount "1234" and NSU "567890" give "0000000012347890", packed to the bytes 00 00 00 00 12
    // 34 78 90. The buffer is exactly full and has no terminator, so its length is passed
    // explicitly.
    char digits[16];
    std::memset(digits, '0', 12 - amountLength);
    std::memcpy(digits + (12 - amountLength), amount, amountLength);
    std::memcpy(digits + 12, nsu + 2, 4);
    uint8_t block[8];
    uint8_t keyBytes[16];
    AsciiToBcd(block, digits, 16);
    AsciiToBcd(keyBytes, key, 32);
    NV_DesEcbBlock(0, block, keyBytes, block);
    NV_DesEcbBlock(1, block, keyBytes + 8, block);
    NV_DesEcbBlock(0, block, keyBytes, block);
    BcdToAscii(out, block, 8);
    // The refusal above returns before any key byte is copied, so this is the one exit that has
    // something to wipe. A new return placed between the two would need the same wipes.
    NV_MemWipe(keyBytes, sizeof keyBytes);
    NV_MemWipe(block, sizeof block);
    NV_MemWipe(digits, sizeof digits);
    return 1;
}

int FillTransactionBlock(uint8_t* message, size_t length, const char* nsu)
{
    const uint32_t at = fb::Ctx().SubField015Position;
    // Position 0 means that no placeholder was noted. Testing at > length first keeps the unsigned
    // subtraction from wrapping.
    if (!message || at == 0 || at > length || length - at < 16 || !HasTransactionKey()) return 0;
    char amount[13];
    LogTextOf(reinterpret_cast<const char*>(Module().logComplement[0]) + 214, 12, amount);
    char block[16];
    // The block is built in a local buffer, so a refused input leaves the message bytes untouched.
    if (!ComputeTransactionBlock(nsu, amount, CurrentEstablishment()->cryptoA.key, block)) return 0;
    std::memcpy(message + at, block, sizeof block);
    return 1;
}

// ----- card-data helpers ------------------------------------------------------------------------

int CheckCardExpiry(const char* yymm)
{
    char value[16];
    if (NV_EnvGet(value, sizeof value, kExpiryCheckOffVariable) == 0 && std::strcmp(value, kExpiryCheckOffValue) == 0)
        return 1;
    // Only four characters are looked at, so the date may sit inside longer text, as it does when
    // CheckTrack1 passes a pointer into the track.
    if (!yymm || strnlen(yymm, 4) < 4 || !AllDigits(yymm, 4)) return 0;
    NV_DATETIME now;
    if (NV_DateTimeNow(&now, NV_TIME_LOCAL) != 0) return 0;
    // A card is good through its whole last month: "2703" passes in March 2027 and fails in April.
    // The month's range is not tested here; CheckTrack1 does that before calling.
    const int year = 2000 + (yymm[0] - '0') * 10 + (yymm[1] - '0');
    const int month = (yymm[2] - '0') * 10 + (yymm[3] - '0');
    if (year != int(now.year)) return year > int(now.year) ? 1 : 0;
    return month >= int(now.month) ? 1 : 0;
}

void KeepClearCardNumber(const char* cardNumber, size_t length)
{
    CorvanetModule& m = Module();
    // Wiping the whole area first removes the tail of a longer earlier number and leaves the new
    // one terminated. The source must therefore not lie in workArea itself. A null number clears
    // the area and leaves the log record as it was.
    NV_MemWipe(m.workArea, sizeof m.workArea);
    if (!cardNumber) return;
    if (length > sizeof m.workArea - 1) length = sizeof m.workArea - 1;
    std::memcpy(m.workArea, cardNumber, length);
    SetLogCardNumberInImage(m.logRecord[0], reinterpret_cast<const char*>(m.workArea), BuilderIssuer());
}

uint16_t CheckTrack1(const char* track1)
{
    if (!track1) return kIsoRefuseTrackMissing;
    const size_t n = strnlen(track1, sizeof fb::Ctx().Track1);
    size_t from = n > 0 && (track1[0] < '0' || track1[0] > '9') ? 1 : 0;
    const char* first = static_cast<const char*>(std::memchr(track1 + from, '^', n - from));
    const size_t panEnd = first ? size_t(first - track1) : n;
    char pan[20];
    size_t p = 0;
    for (size_t i = from; i < panEnd && p < 19; ++i)
        if (track1[i] >= '0' && track1[i] <= '9') pan[p++] = track1[i];
    // Done before the checks below, so a track refused for its expiry has still set the card
    // number in the log record.
    KeepClearCardNumber(pan, p);
    NV_MemWipe(pan, sizeof pan);
    if (fb::IssuerByte(34) != '1') return kIsoBuildOk;
    const char* second = first ? static_cast<const char*>(std::memchr(first + 1, '^', n - panEnd - 1)) : nullptr;
    if (!second) return kIsoRefuseTrackMissing;
    // In "B1234^NAME^2712" the separators are at 5 and 10, so the date starts at 11 and ends
    // exactly at the length of 15.
    const size_t at = size_t(second - track1) + 1;
    if (at + 4 > n || !AllDigits(track1 + at, 4)) return kIsoRefuseInvalidExpiry;
    const int month = (track1[at + 2] - '0') * 10 + (track1[at + 3] - '0');
    if (month < 1 || month > 12) return kIsoRefuseInvalidExpiry;
    if (!CheckCardExpiry(track1 + at)) return kIsoRefuseExpiredCard;
    return kIsoBuildOk;
}

uint16_t CheckTrackAvailability()
{
    const TransactionContext& ctx = fb::Ctx();
    if (fb::IssuerByte(25) == '0' && fb::IssuerByte(26) == '0') return kIsoRefuseNoTrackAllowed;
    const bool track1 = fb::Has(ctx.Track1);
    // Card data cannot stand in for track 1 when this flag is set, so this test precedes the one
    // that accepts either.
    if (ctx.TrackOneOnlyFlag && !track1) return kIsoRefuseTrackMissing;
    if (!track1 && !fb::Has(ctx.CardData)) return kIsoRefuseTrackMissing;
    return kIsoBuildOk;
}

bool MatchesMask(const char* pattern, const char* text)
{
    if (!pattern || !text || std::strlen(pattern) != std::strlen(text)) return false;
    for (size_t i = 0; pattern[i]; ++i)
        if (pattern[i] != '*' && pattern[i] != text[i]) return false;
    return true;
}

size_t KeepDigits(const char* text, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    size_t n = 0;
    for (size_t i = 0; text && text[i] && n + 1 < size; ++i)
        if (text[i] >= '0' && text[i] <= '9') out[n++] = text[i];
    out[n] = '\0';
    return n;
}

size_t CopyTrackData(const char* track, size_t bound, char* out, size_t outSize)
{
    if (!out || outSize == 0) return 0;
    size_t n = 0;
    // A skipped ';' still counts towards bound: ";123456" with bound 5 gives "1234". Text that
    // does not fit is cut, whereas CopyUntilEot refuses it.
    size_t i = track && bound > 0 && track[0] == ';' ? 1 : 0;
    for (; track && i < bound && n + 1 < outSize; ++i) {
        const char c = track[i];
        if (c == '?' || c == '\x04' || c == '\0') break;
        out[n++] = c;
    }
    out[n] = '\0';
    return n;
}

int CopyUntilEot(const char* value, char* out, size_t bound)
{
    if (!out) return -1;
    out[0] = '\0';
    if (!value) return -1;
    const char* p = value[0] == '\x04' ? value + 1 : value;
    size_t n = 0;
    // The length is settled before anything is copied, which keeps out empty on failure. A skipped
    // leading 0x04 does not count towards bound.
    while (p[n] && p[n] != '\x04') {
        if (n == bound) return -1;
        ++n;
    }
    if (n == 0) return -1;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return int(n);
}

bool ServiceCodeAsksPin(const char* cardData)
{
    char code[4];
    GetServiceCode(cardData, fb::IssuerByte(30), code);
    // An empty code has no third digit and so asks for no PIN.
    const char third = code[0] ? code[2] : '\0';
    return third == '0' || third == '5' || third == '6' || third == '7';
}

bool IssuerRequiresPin(const char* cardData)
{
    // Tested first, so byte 36 demands the PIN even when byte 29 is '0'.
    if (fb::IssuerByte(36) == '1') return true;
    if (fb::IssuerByte(29) == '0') return false;
    return ServiceCodeAsksPin(cardData);
}

bool IsKeyedEntry()
{
    const uint8_t* log = Module().logRecord[0];
    const size_t mode = 194;
    // Once the first mode character is set, the log record alone decides and the card data is not
    // consulted.
    if (log[mode] != 0) return log[mode] == '0' && log[mode + 1] == '1';
    const TransactionContext& ctx = fb::Ctx();
    return fb::Has(ctx.CardData) && !std::memchr(ctx.CardData, '=', fb::Len(ctx.CardData));
}

int CountGroupPrompts()
{
    const FieldBuilderSources& s = BuilderSources();
    // A counter supplied in the builder sources replaces the establishment lookup entirely.
    if (s.countGroupPrompts) return s.countGroupPrompts();
    const CompanyTableEntry* e = CurrentEstablishment();
    return e ? CountIssuerGroupPrompts(*e, BuilderIssuer()) : 0;
}

void RightAlignZeroFill(const char* text, char* out, size_t width)
{
    const size_t n = text ? std::strlen(text) : 0;
    // For width 6, "1234567" becomes "234567" and "42" becomes "000042". Null text gives all
    // zeros, and no terminator is written.
    if (n >= width) {
        std::memcpy(out, text + (n - width), width);
        return;
    }
    std::memset(out, '0', width - n);
    if (n) std::memcpy(out + (width - n), text, n);
}

bool IsFeeWithinPercentage()
{
    const TransactionContext& ctx = fb::Ctx();
    const uint64_t fee = DigitsValue(ctx.SecondAmount, sizeof ctx.SecondAmount);
    if (fee == 0) return true;
    size_t offset = 0;
    switch (ctx.PlanCode[0]) {
    case '1':
    case '3':
        offset = 557;
        break;
    case ';':
    case '<':
        offset = 559;
        break;
    case '=':
    case '>':
        offset = 561;
        break;
    default:
        return true;
    }
    const char a = fb::TerminalByte(offset), b = fb::TerminalByte(offset + 1);
    // A percentage that is not two digits counts as 0, so every non-zero fee is then refused.
    const uint64_t percent = (a >= '0' && a <= '9' && b >= '0' && b <= '9') ? uint64_t((a - '0') * 10 + (b - '0')) : 0;
    const uint64_t amount = DigitsValue(ctx.Amount, sizeof ctx.Amount);
    // The division rounds down: amount 199 at 10 percent allows a fee of 19. Amount 10000 at 5
    // percent allows 500 but not 501.
    return fee <= amount * percent / 100;
}

size_t ExtractEmvTags(const char* hexData, char* out, size_t outSize, uint32_t tag)
{
    if (!out || outSize == 0) return 0;
    out[0] = '\0';
    if (!hexData) return 0;
    const size_t n = strnlen(hexData, kEmvTagDataLimit);
    if (n == 0 || n >= kEmvTagDataLimit) return 0;
    uint8_t packed[kEmvTagDataLimit / 2 + 1];
    if (AsciiToBcd(packed, hexData, n) != 0) {
        // Wiped on failure too, since the conversion may have filled part of the buffer before it
        // stopped.
        NV_MemWipe(packed, (n + 1) / 2);
        return 0;
    }
    size_t valueLength = 0;
    const uint8_t* value = FindTlvTag(packed, (n + 1) / 2, tag, &valueLength);
    size_t written = 0;
    // Each value byte needs two characters, plus one for the terminator: an 8-byte value needs an
    // outSize of 17. Otherwise out stays empty.
    if (value && 2 * valueLength + 1 <= outSize) {
        BcdToAscii(out, value, valueLength);
        out[2 * valueLength] = '\0';
        written = 2 * valueLength;
    }
    NV_MemWipe(packed, (n + 1) / 2);  // the chip data holds the card number and track
    return written;
}

int EncodeCnfpData(char* out, size_t outSize, char lengthOut[2])
{
    const TransactionContext& ctx = fb::Ctx();
    int count = ctx.CollectedPromptCount;
    // The count is clamped to the table, as are the pair counts below, so a bad value cannot index
    // past either array.
    if (count < 0) count = 0;
    if (count > kCollectedPromptMax) count = kCollectedPromptMax;
    size_t n = 0;
    auto putByte = [&](uint8_t b) {
        if (n + 2 > outSize) return false;
        BcdToAscii(out + n, &b, 1);
        n += 2;
        return true;
    };
    for (int i = 0; i < count; ++i) {
        const CollectedPrompt& p = ctx.CollectedPromptTable[i];
        int pairs = p.pairCount;
        if (pairs < 0) pairs = 0;
        if (pairs > kCollectedPromptPairs) pairs = kCollectedPromptPairs;
        if (!putByte(uint8_t(pairs))) return -1;
        for (int k = 0; k < pairs; ++k) {
            // The zero-filled arrays leave a terminator behind the copied characters.
            char code[5] = {}, value[4] = {};
            std::memcpy(code, p.pairs[k].code, sizeof p.pairs[k].code);
            std::memcpy(value, p.pairs[k].value, sizeof p.pairs[k].value);
            if (!putByte(uint8_t(DigitsValue(code, 4))) || !putByte(uint8_t(DigitsValue(value, 3)))) return -1;
        }
        char label[16];
        fb::Blanked(label, sizeof label, p.text, sizeof p.text);
        for (char c : label)
            if (!putByte(uint8_t(c))) return -1;
    }
    // The limit applies to characters, not encoded bytes. A prompt with two pairs takes 1 + 4 + 16
    // bytes, or 42 characters, so six such prompts (252) fit and seven (294) do not. On failure
    // out may be partly written and lengthOut is not set.
    if (n > 255) return -1;
    const uint8_t total = uint8_t(n);
    BcdToAscii(lengthOut, &total, 1);
    return int(n);
}
