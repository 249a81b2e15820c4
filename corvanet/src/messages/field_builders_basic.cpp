// field_builders_basic.cpp - the field builders of the layout-L0503 requests and confirmations
// for every bit except 47 and 48: values from the transaction context, the log records in
// preparation, the terminal's request and the current establishment, copied into the log
// records as they are sent.
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "card_protection.h"
#include "field_builder_util.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "nv_time.h"
#include "pos_message.h"
#include "request_field_rules.h"
#include "server_core.h"
#include "tlv_walker.h"

using namespace fb;

namespace {

const char kAuditId[] = "corvanet/montamsg";
const char kCommTestPath[] = "config/corvanet/testedecomunicacao.ini";
const char kCommTestDefaultIp[] = "127.0.0.1";
const char kTerminalsDirectory[] = "config/empresas/";
const char kTerminalsFileName[] = "/terminais.ini";
const char kPinpadSerialKey[] = " NumeroSeriePinPad";
// A single blank, so that an absent entry ends as a blank-filled serial number in SerialField and
// not as a refusal.
const char kPinpadSerialDefault[] = " ";
const char kAirlineVariable[] = "IATA";
const char kAirlineValue[] = "TAM";
// Place in the company record of the second merchant number, of which BuildBit42a reads 15
// characters while DebitTrn58Flag is set.
const size_t kSecondMerchantOffset = 341;

// The function name and line come from the caller, because __LINE__ written here would name this
// helper for every audit entry.
void AuditText(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// True for n = 0, so callers must test the length themselves, as MonthOf and InstallmentsValue do.
bool Digits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Month of a YYMM text: 1-12, else 0.
int MonthOf(const char* yymm)
{
    // The length is tested before the digits, so a short text is never read past its end. "2512"
    // gives 12, while "2513" and "2500" give 0.
    if (strnlen(yymm, 4) < 4 || !Digits(yymm, 4)) return 0;
    const int m = (yymm[2] - '0') * 10 + (yymm[3] - '0');
    return m >= 1 && m <= 12 ? m : 0;
}

// Installments as a number; -1 when the text is not 1 or 2 digits.
int InstallmentsValue()
{
    const TransactionContext& ctx = Ctx();
    const size_t n = Len(ctx.Installments);
    // An empty text gives -1 just like a wrong character, which lets callers tell a missing count
    // from a count of zero.
    if (n == 0 || !Digits(ctx.Installments, n)) return -1;
    return AtoiN(ctx.Installments, n);
}

// The card number of the card data (up to '=', at most 19 characters).
size_t CardNumberOf(const char* cardData, char out[20])
{
    // Skips a leading ';' and stops at '=', at the end or after 19 characters: ";1234=2512" gives
    // "1234" and 4. The caller's 20 characters hold the longest number and its terminator.
    size_t n = 0;
    const size_t from = cardData[0] == ';' ? 1 : 0;
    while (n < 19 && cardData[from + n] && cardData[from + n] != '=') {
        out[n] = cardData[from + n];
        ++n;
    }
    out[n] = '\0';
    return n;
}

// ----- bit 2 -------------------------------------------------------------------------------------
// The Terminal record demands enciphered card data, and the establishment cannot decipher it or
// the transaction brought none from a terminal that is not a typed-entry kind.
bool CipherConfigInconsistent()
{
    // TerminalByte gives '0' when there is no establishment or no Terminal record, so both cases
    // end here as consistent.
    if (TerminalByte(kTerminalCardDataCipher) != '1') return false;
    const CompanyTableEntry* e = CurrentEstablishment();
    const bool noIdentifiers = !e || (e->cryptoA.identifier[0] == '\0' && e->cryptoA.secondIdentifier[0] == '\0');
    // A missing acquirer configuration counts as '0', the kind for which the enciphered card
    // number is required.
    const char typed = e && e->acquirerConfig ? e->acquirerConfig->typedTerminalKind : '0';
    // Missing identifiers refuse even when an enciphered number came. With identifiers present, a
    // missing enciphered number refuses only for kind '0'.
    return noIdentifiers || (!Has(Ctx().EncryptedPan) && typed == '0');
}

uint16_t CardNumberField(int fieldIndex)
{
    // Tested before anything else, so a refused message neither keeps the clear card number nor
    // writes the field.
    if (CipherConfigInconsistent()) {
        std::printf("Erro Criptograf.\n");
        std::fflush(stdout);
        return kIsoRefuseCipherConfig;
    }
    const TransactionContext& ctx = Ctx();
    char pan[20];
    const size_t n = CardNumberOf(ctx.CardData, pan);
    // The clear number is kept even when the enciphered one is sent, because the field itself then
    // no longer shows it.
    KeepClearCardNumber(pan, n);
    uint16_t r;
    if (Has(ctx.EncryptedPan))
        r = FormatField(ctx.EncryptedPan, Len(ctx.EncryptedPan), fieldIndex);
    else
        r = FormatField(pan, n, fieldIndex);
    // The wipe has to follow FormatField, which may still read from pan; the result is held in r
    // so that both outcomes pass through here.
    NV_MemWipe(pan, sizeof pan);
    return r;
}

// ----- bit 14 ------------------------------------------------------------------------------------
void ExpiryToLog(const char* yymm)
{
    SetField(LOG_FIELD(expiry), yymm);
}

// Month check (monthRefusal) and the issuer's expiry check, then the field.
uint16_t WriteExpiry(const char* yymm, uint16_t monthRefusal, int fieldIndex)
{
    // The month comes first, so CheckCardExpiry is only asked about four digits with a month of 1
    // to 12. The refusal code for a bad month is the caller's choice.
    if (!MonthOf(yymm)) return monthRefusal;
    // Without an issuer entry byte 34 reads as '0' and the expiry is sent without this check.
    if (IssuerByte(34) == '1' && !CheckCardExpiry(yymm)) return kIsoRefuseExpiredCard;
    return FormatField(yymm, 4, fieldIndex);
}

// The four characters after '=' of the card data; false without them.
bool ExpiryFromTrack(char out[5])
{
    const TransactionContext& ctx = Ctx();
    const size_t n = Len(ctx.CardData);
    const char* eq = static_cast<const char*>(std::memchr(ctx.CardData, '=', n));
    out[0] = '\0';
    // Four characters must follow the '='. In "1234=2512" it stands at 4 and 4 + 5 = 9 equals the
    // length, which passes; one character less fails and leaves out empty.
    if (!eq || size_t(eq - ctx.CardData) + 5 > n) return false;
    std::memcpy(out, eq + 1, 4);
    out[4] = '\0';
    return true;
}

// The chip's expiry as delivered with the chip-read item matches.
bool MatchesChipExpiry(const char* yymm)
{
    const TransactionContext& ctx = Ctx();
    // The length must be exactly 4, so a value that was not delivered never matches.
    return Len(ctx.ChipClientValueA) == 4 && std::memcmp(ctx.ChipClientValueA, yymm, 4) == 0;
}

// ----- bit 22 ------------------------------------------------------------------------------------
bool InternetPurchase()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e && e->acquirerConfig && e->acquirerConfig->internetPurchase == 1;
}

void EntryModeToLog(const char* mode)
{
    SetField(LOG_FIELD(entryMode), mode);
}

// 22a and 22b; fallbackIgnoresServiceCode: byte 50 of the issuer '0' turns a fallback into "021".
uint16_t EntryModeField(int fieldIndex, bool variantB)
{
    // The sources are tried in a fixed order: an internet purchase gives "810" whatever the card
    // did, then a chip read gives the context's mode, and otherwise the log record's mode is the
    // starting point.
    const TransactionContext& ctx = Ctx();
    char mode[4] = {};
    if (InternetPurchase()) {
        std::memcpy(mode, "810", 4);
    } else if (ChipRead()) {
        std::memcpy(mode, ctx.EntryMode, 3);
    } else {
        LogTextOf(reinterpret_cast<const char*>(Module().logRecord[0]) + 194, 3, mode);
        // The context's mode decides here, while the text to be replaced came from the log record.
        // With any mode other than "801" the log record's characters are sent as they are.
        if (std::memcmp(ctx.EntryMode, "801", 3) == 0) {
            bool swipe;
            // IssuerByte also gives '0' when no issuer is selected, so variant b then treats the
            // fallback as a swipe without looking at the service code.
            if (variantB && IssuerByte(50) == '0') {
                swipe = true;
            } else {
                char code[4];
                GetServiceCode(ctx.CardData, IssuerByte(30), code);
                // A service code starting with 2 or 6 marks a card with a chip (ISO/IEC 7813).
                // Code "101" therefore turns the mode into "021", while "201" keeps what the log
                // record gave.
                swipe = code[0] != '2' && code[0] != '6';
            }
            if (swipe) std::memcpy(mode, "021", 4);
        }
    }
    mode[3] = '\0';
    // Logged before the field is formatted, so the record has the mode even when Put refuses it.
    EntryModeToLog(mode);
    return Put(mode, fieldIndex);
}

// ----- bit 35 ------------------------------------------------------------------------------------
uint16_t Track2Field(int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // A chip read skips the availability check and both reasons for leaving the bit out, so its
    // card data is handed on whatever the track flags say.
    if (!ChipRead()) {
        const uint16_t r = CheckTrackAvailability();
        if (r != kIsoBuildOk) return r;
        // Leaving the bit out is a success: Omit returns 0 and the build goes on. BuildBit45 sends
        // track 1 in this case.
        if (ctx.TrackOneOnlyFlag) return Omit(fieldIndex);
        // With track 1 present, issuer byte 26 equal to '0' leaves track 2 out. Without an issuer
        // entry the byte reads as '0' too.
        if (Has(ctx.Track1) && IssuerByte(26) == '0') return Omit(fieldIndex);
    }
    return FormatField(ctx.CardData, Len(ctx.CardData), fieldIndex);
}

// ----- bit 52 ------------------------------------------------------------------------------------
uint16_t PinBlockField(int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    const size_t n = Len(ctx.PinBlock);
    // Sixteen hexadecimal characters make exactly the eight bytes of packed; another length would
    // leave it partly filled or overrun it.
    if (n != 16) {
        // The message gets a null text and length 0, so no character of the PIN block reaches the
        // error output.
        PrintConsistencyError("TAMANHO ERRADO", nullptr, 0, true);
        return kIsoWrongSize;
    }
    uint8_t packed[8];
    for (size_t i = 0; i < n; ++i) {
        const char c = ctx.PinBlock[i];
        // Checked before packing, since a wrong character could no longer be told from a valid one
        // in the packed bytes.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            PrintConsistencyError("DADOS INCONSISTENTES", nullptr, 0, true);
            return kIsoDataInconsistent;
        }
    }
    AsciiToBcd(packed, ctx.PinBlock, n);
    const uint16_t r = FormatField(packed, sizeof packed, fieldIndex);
    // packed still holds the PIN block after the field is written, so it is wiped whatever
    // FormatField answered.
    NV_MemWipe(packed, sizeof packed);
    return r;
}

// ----- bit 55 ------------------------------------------------------------------------------------
uint16_t ChipDataField(int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    FieldBuilderKept& kept = MutableKeptBuilderValues();
    // The cryptogram is taken before the field is formatted and is kept even if FormatField
    // refuses. Its 17 characters hold 8 bytes in hexadecimal and the terminator.
    ExtractEmvTags(ctx.ChipData, kept.cryptogram, sizeof kept.cryptogram, 0x9F26);
    return FormatField(ctx.ChipData, Len(ctx.ChipData), fieldIndex);
}

// ----- bit 61 ------------------------------------------------------------------------------------
uint16_t PosDataField(bool four, int fieldIndex)
{
    char text[12];
    // The text is "00000000008", or "00000040008" when four is set.
    PosDataText(four, text);
    return Put(text, fieldIndex);
}

// ----- bit 62 ------------------------------------------------------------------------------------
// Installments "%02d" (1-99 when required), plan number and due dates "%02d", then the item value
// right-aligned to the end of the 19 characters.
uint16_t PlanWithValue(const char* prefix, bool forceZero, bool needInstallments, char out[20])
{
    const TransactionContext& ctx = Ctx();
    int inst = InstallmentsValue();
    // Zero replaces even the -1 of a missing count, so code 161 passes without installments. This
    // has to happen before the range tests.
    if (forceZero) inst = 0;
    if (needInstallments && (inst < 1 || inst > 99)) return kIsoRefuseInvalidData;
    if (inst < 0) return kIsoRefuseInvalidData;
    // An empty plan code counts as 0, as do empty due dates below; neither is a reason to refuse.
    const int plan = Len(ctx.PlanCode) ? AtoiN(ctx.PlanCode, Len(ctx.PlanCode)) : 0;
    const int due = Len(ctx.ConsumerCreditDueDates) ? AtoiN(ctx.ConsumerCreditDueDates, Len(ctx.ConsumerCreditDueDates)) : 0;
    // These limits keep every "%02d" at two characters, on which the fixed 8-character copy below
    // relies.
    if (plan < 0 || plan > 99 || due < 0 || due > 99) return kIsoRefuseInvalidData;
    char head[16];
    // Prefix "30", 3 installments, plan 5 and due dates 1 give "30030501". With an item value of
    // 12345 the whole text becomes "3003050100000012345", 19 characters.
    std::snprintf(head, sizeof head, "%.2s%02d%02d%02d", prefix, inst % 100, plan, due);
    std::memcpy(out, head, 8);
    char value[12];
    RightAlignZeroFill(ctx.ConsumerCreditItemValue, value, 11);
    std::memcpy(out + 8, value, 11);
    out[19] = '\0';
    return kIsoBuildOk;
}

// The private-label plan of bit 62 (variant b); 0 and out, or refusal 10.
uint16_t PrivateLabelPlan(char out[20])
{
    const TransactionContext& ctx = Ctx();
    const int code = ctx.TrnCode;
    const int inst = InstallmentsValue();
    char text[17];
    switch (code) {
    // These two codes carry neither installments nor a plan: the prefix is followed by the item
    // value over 17 characters, so the total is 19 as in PlanWithValue.
    case 160:
    case 164:
        std::memcpy(out, code == 160 ? "30" : "35", 2);
        RightAlignZeroFill(ctx.ConsumerCreditItemValue, text, 17);
        std::memcpy(out + 2, text, 17);
        out[19] = '\0';
        return kIsoBuildOk;
    case 161:
    case 162:
    case 163:
        // Code 161 sends a count of "00", whereas 162 and 163 refuse unless the count is 1 to 99.
        return PlanWithValue("30", code == 161, code != 161, out);
    case 165:
    case 166:
    case 167:
        return PlanWithValue("35", false, true, out);
    case 170:
    case 171:
        return PlanWithValue("31", false, true, out);
    case 168:
        // The same shape as code 169 with a count fixed at 01; the fifth byte copied is the
        // terminator.
        std::memcpy(out, "4001", 5);
        return kIsoBuildOk;
    case 172:
        std::memcpy(out, "4101", 5);
        return kIsoBuildOk;
    case 169:
    case 173:
        if (inst < 1 || inst > 99) return kIsoRefuseInvalidData;
        // Code 169 with 3 installments gives "4003" and code 173 gives "4103". The range test
        // above keeps the count at two digits.
        std::snprintf(out, 20, "%s%02d", code == 169 ? "40" : "41", inst);
        return kIsoBuildOk;
    default:
        // A transaction code without a plan stops the message here, so a new private-label code
        // needs its own case.
        return kIsoRefuseInvalidData;
    }
}

// ----- bit 63 ------------------------------------------------------------------------------------
// "a.b.c.d" as the concatenated "%02x" of its parts; false when the text is no dotted address.
bool HexAddress(const char* ip, char* out, size_t size)
{
    size_t n = 0;
    int parts = 0;
    const char* p = ip;
    while (true) {
        int value = 0, digits = 0;
        // Up to four digits are taken so that a fourth one is noticed and refused below, while
        // value stays small however long the run of digits is.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        // Each part needs two characters and room for the terminator, so a whole address takes 9
        // bytes. On a false result out may already hold the first parts.
        if (digits == 0 || digits > 3 || value > 255 || n + 3 > size) return false;
        std::snprintf(out + n, size - n, "%02x", value);
        n += 2;
        ++parts;
        if (*p == '\0') break;
        // After the fourth part only the end of the text is accepted, so "1.2.3.4.5" fails here.
        if (*p != '.' || parts == 4) return false;
        ++p;
    }
    return parts == 4;
}

// ----- bit 124 -----------------------------------------------------------------------------------
// The terminal id names only a section of the terminal file: any text does, up to its first zero
// byte, except the characters that would change the file's structure ('[', ']', '=', CR, LF) and
// bytes after a zero. An empty id names no section.
bool IsTerminalSectionName(const char* id, size_t n)
{
    // The id may fill all n characters without a terminator, hence the bounded count.
    const size_t length = strnlen(id, n);
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        const char c = id[i];
        if (c == '[' || c == ']' || c == '=' || c == '\r' || c == '\n') return false;
    }
    for (size_t i = length; i < n; ++i)
        if (id[i] != 0) return false;
    return true;
}

// "config/empresas/<company>/terminais.ini" of a checked 8-character company code.
void FormatCompanyPath(char out[64], const char company[9])
{
    size_t n = 0;
    auto add = [&](const char* text, size_t length) {
        std::memcpy(out + n, text, length);
        n += length;
    };
    add(kTerminalsDirectory, sizeof kTerminalsDirectory - 1);
    // Always copies eight characters, so the caller must have checked the code's length and
    // content first.
    add(company, 8);
    // The size here includes the terminating zero, unlike the directory above. The path takes 16 +
    // 8 + 15 = 39 of the 64 bytes.
    add(kTerminalsFileName, sizeof kTerminalsFileName);
}

uint16_t SerialField(const char* serial, size_t length, int fieldIndex)
{
    FieldBuilderKept& kept = MutableKeptBuilderValues();
    // Cuts or blank-fills to 20 characters, so "123" is followed by 17 blanks. The kept copy is
    // what BuildBit124e sends later, and it is stored even if FormatField then refuses.
    Blanked(kept.pinpadSerial, 20, serial, length);
    kept.pinpadSerial[20] = '\0';
    {
        SetFieldBytes(COMPLEMENT_FIELD(pinpadSerial), kept.pinpadSerial, 20);
    }
    return FormatField(kept.pinpadSerial, 20, fieldIndex);
}

// Fixed texts of a field.
uint16_t FixedText(const char* text, int fieldIndex)
{
    return Put(text, fieldIndex);
}

// Zeros now; the value is written over them once it is known.
uint16_t KeptZeros(int bit, const char* zeros, int fieldIndex)
{
    // The position must be noted before Put appends the field. The zeros already take up the
    // field's place, so the later value can be written over them without moving what follows.
    KeepHostFieldPosition(bit);
    return Put(zeros, fieldIndex);
}

uint16_t NowText(int zone, const char* format, int fieldIndex)
{
    char text[16];
    // An empty result counts as a failure too, so a clock or format problem refuses the message
    // instead of sending a field without a time.
    if (!NV_TimeFormatNow(text, sizeof text, zone, format) || text[0] == '\0') return kIsoDataInconsistent;
    return Put(text, fieldIndex);
}

}  // namespace

// ----- bit 2 -------------------------------------------------------------------------------------
uint16_t BuildBit2a(const char*, int fieldIndex)
{
    return CardNumberField(fieldIndex);
}

uint16_t BuildBit2b(const char*, int fieldIndex)
{
    // The opposite condition to BuildBit35b: a keyed card has only its number to send, so bit 2 is
    // used for it and bit 35 is left out there.
    if (!IsKeyedEntry()) return Omit(fieldIndex);
    return CardNumberField(fieldIndex);
}

// ----- bit 3 -------------------------------------------------------------------------------------
uint16_t BuildBit3a(const char*, int fieldIndex)
{
    char pc[7];
    // Works on a copy, so the change below affects the field and the log but not the code selected
    // for the build.
    const char* selected = CurrentHostBuild().processingCode;
    const size_t pcLength = strnlen(selected, sizeof pc - 1);
    std::memcpy(pc, selected, pcLength);
    pc[pcLength] = '\0';
    char iata[8];
    // All three must hold: the variable can be read, it has the expected value, and the code is
    // "003000". Any other processing code stays as selected.
    if (NV_EnvGet(iata, sizeof iata, kAirlineVariable) == 0 && std::strcmp(iata, kAirlineValue) == 0 &&
        std::strcmp(pc, "003000") == 0)
        std::memcpy(pc, "003009", 7);
    {
        // Logged after the replacement, so the record shows the code that the host receives.
        SetField(LOG_FIELD(processingCode), pc);
    }
    return Put(pc, fieldIndex);
}

uint16_t BuildBit3b(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    {
        // Besides the processing code this variant stores the transaction code in the record;
        // BuildBit3d leaves that byte alone.
        SetFieldByte(LOG_FIELD(code), ctx.TrnCode);
        SetField(LOG_FIELD(processingCode), ctx.ProcessingCode);
    }
    return FormatField(ctx.ProcessingCode, Len(ctx.ProcessingCode), fieldIndex);
}

uint16_t BuildBit3d(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    {
        SetField(LOG_FIELD(processingCode), ctx.ProcessingCode);
    }
    return FormatField(ctx.ProcessingCode, Len(ctx.ProcessingCode), fieldIndex);
}

uint16_t BuildBit3f(const char*, int fieldIndex)
{
    // Repeats what the record holds rather than what the context says now, and writes nothing back
    // to the log.
    return Put(TextOfField(LOG_FIELD(processingCode)).text, fieldIndex);
}

// ----- bit 4 -------------------------------------------------------------------------------------
namespace {
uint16_t AmountField(const char* sent, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    {
        // The record gets the context's amount and the complement the amount actually sent. With
        // cash back through BuildBit4b, an amount of 10000 and a total of 15000 are logged as
        // 10000 and 15000.
        SetField(LOG_FIELD(amount), ctx.Amount);
    }
    {
        SetField(COMPLEMENT_FIELD(hostAmount), sent);
    }
    if (HasTransactionKey()) Ctx().Tag015Flag = 1;
    return Put(sent, fieldIndex);
}
}  // namespace

uint16_t BuildBit4a(const char*, int fieldIndex)
{
    return AmountField(Ctx().Amount, fieldIndex);
}

uint16_t BuildBit4b(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // With cash back the host gets the total, which includes more than the amount that the log
    // record keeps.
    return AmountField(ctx.CashBackFlag ? ctx.TotalAmount : ctx.Amount, fieldIndex);
}

uint16_t BuildBit4d(const char*, int fieldIndex)
{
    return FixedText("0", fieldIndex);
}

uint16_t BuildBit4f(const char*, int fieldIndex)
{
    // Reads the complement's hostAmount and not the record's amount, since the two differ with
    // cash back and the host must see the figure it was sent.
    return Put(TextOfField(COMPLEMENT_FIELD(hostAmount)).text, fieldIndex);
}

// ----- bits 7, 11, 12, 13 ----------------------------------------------------------------------
uint16_t BuildBit7a(const char*, int fieldIndex)
{
    NV_DATETIME now;
    // If the clock cannot be read in parts, the formatted reading supplies the same ten
    // characters.
    if (NV_DateTimeNow(&now, NV_TIME_UTC) != NV_SUCCESS) return NowText(NV_TIME_UTC, "%m%d%H%M%S", fieldIndex);
    // Exactly ten characters without a terminator, so the length has to be passed and Put cannot
    // be used. 7 March, 14:05:09 UTC gives "0307140509".
    char text[10];
    const uint8_t parts[5] = {now.month, now.day, now.hour, now.minute, now.second};
    for (int i = 0; i < 5; ++i) FormatZeroPadded(text + 2 * i, 2, parts[i]);
    return FormatField(text, sizeof text, fieldIndex);
}

uint16_t BuildBit11a(const char*, int fieldIndex)
{
    return KeptZeros(11, "000000", fieldIndex);
}

uint16_t BuildBit11e(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(nsu)).text, fieldIndex);
}

uint16_t BuildBit12a(const char*, int fieldIndex)
{
    return KeptZeros(12, "000000", fieldIndex);
}

// The reversal's local time and date (12b, 13b) are its record's, given at its insert: one reading
// of the clock names the reversal in the log and at the host, also when midnight passes between
// the insert and the build, and every later send of it carries the same.
uint16_t BuildBit12b(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(time)).text, fieldIndex);
}

uint16_t BuildBit13a(const char*, int fieldIndex)
{
    return KeptZeros(13, "0000", fieldIndex);
}

uint16_t BuildBit13b(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(date)).text, fieldIndex);
}

// ----- bit 14 ------------------------------------------------------------------------------------
uint16_t BuildBit14a(const char*, int fieldIndex)
{
    TransactionContext& ctx = Ctx();
    char yymm[5];
    if (ChipRead()) {
        if (!ExpiryFromTrack(yymm)) return kIsoRefuseInvalidExpiry;
        // The track's expiry replaces the context's, so later readers of ctx.Expiry see the one
        // that was sent. This happens before the comparison below and stays in place if that
        // refuses.
        std::memcpy(ctx.Expiry, yymm, 5);
        // Compared only when the terminal's client is recent enough to deliver the chip's expiry;
        // otherwise the missing value would refuse every chip card.
        if (BuilderSources().clientInterface && !MatchesChipExpiry(yymm)) return kIsoRefuseInvalidExpiry;
    } else if (IsKeyedEntry()) {
        std::snprintf(yymm, sizeof yymm, "%s", ctx.Expiry);
    } else {
        // A swiped card leaves the bit out, and the log record's expiry is not touched either.
        return Omit(fieldIndex);
    }
    // Logged before it is checked, so the record also shows an expiry that is then refused.
    ExpiryToLog(yymm);
    return WriteExpiry(yymm, kIsoRefuseInvalidExpiry, fieldIndex);
}

uint16_t BuildBit14b(const char*, int fieldIndex)
{
    char yymm[5];
    std::snprintf(yymm, sizeof yymm, "%s", Ctx().Expiry);
    ExpiryToLog(yymm);
    // A bad month gives refusal 10 here, where 14a, 14e and 14f give 35. The way the card was read
    // makes no difference in this variant.
    return WriteExpiry(yymm, kIsoRefuseInvalidData, fieldIndex);
}

uint16_t BuildBit14e(const char*, int fieldIndex)
{
    if (!ChipRead()) return Omit(fieldIndex);
    char yymm[5];
    std::snprintf(yymm, sizeof yymm, "%s", Ctx().Expiry);
    ExpiryToLog(yymm);
    // Unlike BuildBit14a this does not look at the client-interface flag, so a chip expiry that
    // was not delivered refuses the message.
    if (!MatchesChipExpiry(yymm)) return kIsoRefuseInvalidExpiry;
    return WriteExpiry(yymm, kIsoRefuseInvalidExpiry, fieldIndex);
}

uint16_t BuildBit14f(const char*, int fieldIndex)
{
    char yymm[5];
    std::snprintf(yymm, sizeof yymm, "%s", Ctx().Expiry);
    ExpiryToLog(yymm);
    // Tested after the log is written, so the record gets the context's expiry even when the bit
    // is left out.
    if (!IsKeyedEntry()) return Omit(fieldIndex);
    return WriteExpiry(yymm, kIsoRefuseInvalidExpiry, fieldIndex);
}

// ----- bit 15 ------------------------------------------------------------------------------------
namespace {
uint16_t DateToLog(const char* mmdd, int fieldIndex)
{
    char text[5];
    // Cuts the date to four characters, the size of text less its terminator.
    std::snprintf(text, sizeof text, "%s", mmdd);
    {
        SetField(LOG_FIELD(preDated), text);
    }
    return Put(text, fieldIndex);
}
}  // namespace

uint16_t BuildBit15a(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // The length is checked first because the builder skips the first two characters below without
    // looking at them.
    if (Len(ctx.PreDatedDate) != 6) {
        PrintConsistencyError("TAMANHO ERRADO", ctx.PreDatedDate, Len(ctx.PreDatedDate), false);
        return kIsoWrongSize;
    }
    // Drops the leading two characters: "251231" is sent and logged as "1231".
    return DateToLog(ctx.PreDatedDate + 2, fieldIndex);
}

uint16_t BuildBit15b(const char*, int fieldIndex)
{
    return DateToLog(Ctx().SettlementDate, fieldIndex);
}

uint16_t BuildBit15c(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(date)).text, fieldIndex);
}

// ----- bit 22 ------------------------------------------------------------------------------------
uint16_t BuildBit22a(const char*, int fieldIndex)
{
    return EntryModeField(fieldIndex, false);
}

uint16_t BuildBit22b(const char*, int fieldIndex)
{
    return EntryModeField(fieldIndex, true);
}

uint16_t BuildBit22e(const char*, int fieldIndex)
{
    char mode[4] = {};
    // Unlike 22a this neither looks for an internet purchase nor turns a fallback into "021", and
    // it leaves the log record unchanged.
    if (ChipRead())
        std::memcpy(mode, Ctx().EntryMode, 3);
    else
        LogTextOf(reinterpret_cast<const char*>(Module().logRecord[0]) + 194, 3, mode);
    mode[3] = '\0';
    return Put(mode, fieldIndex);
}

uint16_t BuildBit22f(const char*, int fieldIndex)
{
    const char* mode = InternetPurchase() ? "810" : "011";
    // The mode is fixed by the kind of purchase alone; logging it lets BuildBit22h repeat it from
    // the record.
    EntryModeToLog(mode);
    return Put(mode, fieldIndex);
}

uint16_t BuildBit22h(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(entryMode)).text, fieldIndex);
}

// ----- bit 23 ------------------------------------------------------------------------------------
uint16_t BuildBit23a(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    if (!ChipRead()) return Omit(fieldIndex);
    const uint8_t* mode = Module().logRecord[0] + 194;
    // Looks at the same place of the log record that EntryModeField starts from. Modes "801" and
    // "791" leave the bit out even though the request had chip data.
    if (std::memcmp(mode, "801", 3) == 0 || std::memcmp(mode, "791", 3) == 0) return Omit(fieldIndex);
    // The context's own sequence number goes first, and the one delivered by the chip is used only
    // when that is empty.
    const char* value = Has(ctx.PanSequenceNumber) ? ctx.PanSequenceNumber : ctx.ChipSequenceNumber;
    const size_t n = strnlen(value, sizeof ctx.ChipSequenceNumber);
    // The pointer comparison tells which source was taken: "00" is left out when it is the chip's
    // fallback value, but is sent when it stands in PanSequenceNumber.
    if (n == 0 || (value == ctx.ChipSequenceNumber && n == 2 && std::memcmp(value, "00", 2) == 0))
        return Omit(fieldIndex);
    const uint16_t r = FormatField(value, n, fieldIndex);
    // The complement gets the number only after the field was accepted, so it never names one that
    // was refused or left out.
    if (r == kIsoBuildOk) {
        SetField(COMPLEMENT_FIELD(cardSequence), value);
    }
    return r;
}

// ----- bit 32 ------------------------------------------------------------------------------------
namespace {
uint16_t IssuerIdField(bool skipSentinel, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // With skipSentinel the text ";123456789" gives "123456".
    const char* card = skipSentinel && ctx.CardData[0] == ';' ? ctx.CardData + 1 : ctx.CardData;
    char six[7] = {};
    // Card data shorter than six characters gives a shorter text; the zeroed array keeps it
    // terminated.
    std::memcpy(six, card, strnlen(card, 6));
    {
        SetField(LOG_FIELD(firstSix), six);
    }
    return Put(six, fieldIndex);
}
}  // namespace

uint16_t BuildBit32a(const char*, int fieldIndex)
{
    return IssuerIdField(false, fieldIndex);
}

uint16_t BuildBit32c(const char*, int fieldIndex)
{
    return IssuerIdField(true, fieldIndex);
}

uint16_t BuildBit32e(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(firstSix)).text, fieldIndex);
}

// ----- bit 35 ------------------------------------------------------------------------------------
uint16_t BuildBit35a(const char*, int fieldIndex)
{
    return Track2Field(fieldIndex);
}

uint16_t BuildBit35b(const char*, int fieldIndex)
{
    // A keyed entry has no track. BuildBit2b sends the card number under exactly this condition.
    if (IsKeyedEntry()) return Omit(fieldIndex);
    return Track2Field(fieldIndex);
}

uint16_t BuildBit35c(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // Sends the card data without the availability check and the issuer switch that Track2Field
    // applies.
    return FormatField(ctx.CardData, Len(ctx.CardData), fieldIndex);
}

uint16_t BuildBit35d(const char*, int fieldIndex)
{
    // The track formatter hands the card number to the log record and the clear copy.
    const TransactionContext& ctx = Ctx();
    return FormatField(ctx.CardData, Len(ctx.CardData), fieldIndex);
}

// ----- bits 38, 39 -------------------------------------------------------------------------------
uint16_t BuildBit38a(const char*, int fieldIndex)
{
    return KeptZeros(38, "000000", fieldIndex);
}

uint16_t BuildBit39a(const char*, int fieldIndex)
{
    return FixedText("00", fieldIndex);
}

uint16_t BuildBit39d(const char*, int fieldIndex)
{
    return FixedText(Ctx().ChipDecision == '1' ? "99" : "00", fieldIndex);
}

uint16_t BuildBit39f(const char*, int fieldIndex)
{
    const uint8_t s = LOG_FIELD(state).at[0];
    // A record in one of these three states reports "86" whatever response code it holds; only the
    // other states send the stored code.
    if (s == kLogStateFailed || s == kLogStateUndone || s == kLogStatePendingNotConfirmed)
        return FixedText("86", fieldIndex);
    return Put(TextOfField(LOG_FIELD(responseCode)).text, fieldIndex);
}

// ----- bit 41 ------------------------------------------------------------------------------------
uint16_t BuildBit41a(const char*, int fieldIndex)
{
    const HostBuildInputs& in = CurrentHostBuildInputs();
    // The header must be complete before the terminal id is copied out of it at a fixed place.
    if (!in.request || in.requestLength < kPosHeaderSize) return kIsoWrongSize;
    char terminal[9] = {};
    std::memcpy(terminal, in.request + kPosHdrTerminalId, 8);
    {
        SetFieldBytes(LOG_FIELD(terminalId), terminal, 8);
    }
    return FormatField(terminal, 8, fieldIndex);
}

uint16_t BuildBit41d(const char*, int fieldIndex)
{
    const LogFieldRef terminal = LOG_FIELD(terminalId);
    // Takes the field at its full width without stopping at a zero byte, unlike the builders that
    // go through TextOfField.
    return FormatField(terminal.at, terminal.width, fieldIndex);
}

// ----- bit 42 ------------------------------------------------------------------------------------
uint16_t BuildBit42a(const char*, int fieldIndex)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    const uint8_t* record = e ? e->companyRecord : nullptr;
    const char* merchant = nullptr;
    // The flag alone chooses the source. If the second number is empty or all blanks there is no
    // fall-back to the module's block, and the message ends in refusal 12.
    if (record && Ctx().DebitTrn58Flag) {
        const char* second = reinterpret_cast<const char*>(record) + kSecondMerchantOffset;
        if (second[0] != '\0' && !AllCharsEqual(second, strnlen(second, 15), ' ')) merchant = second;
    } else if (record) {
        // Without module traits, block 0 is looked up. A block that holds no value counts as no
        // merchant.
        const uint8_t* block = CompanyRecordModuleBlock(record, Module().traits ? Module().traits->moduleId : 0);
        if (block && HasValue(block, kCompanyRecordModuleBlockSize)) merchant = reinterpret_cast<const char*>(block);
    }
    if (!merchant) return kIsoRefuseNoMerchant;
    char text[16];
    // Blank-filled to the full 15 characters, so the log record and the host get the same text.
    Blanked(text, 15, merchant, 15);
    text[15] = '\0';
    {
        SetFieldBytes(LOG_FIELD(establishment), text, 15);
    }
    return FormatField(text, 15, fieldIndex);
}

uint16_t BuildBit42b(const char* value, int fieldIndex)
{
    return BuildBit42a(value, fieldIndex);
}

uint16_t BuildBit42g(const char*, int fieldIndex)
{
    const LogFieldRef establishment = LOG_FIELD(establishment);
    // Stops at the first zero byte but keeps trailing blanks, so a number stored by BuildBit42a
    // goes out with all 15 characters.
    return FormatField(establishment.at, strnlen(reinterpret_cast<const char*>(establishment.at), 15), fieldIndex);
}

// ----- bit 45 ------------------------------------------------------------------------------------
uint16_t BuildBit45(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    if (ChipRead() || !Has(ctx.Track1)) return Omit(fieldIndex);
    // When track 1 is the only track, Track2Field leaves bit 35 out, so track 1 is sent whatever
    // issuer byte 25 says.
    if (!ctx.TrackOneOnlyFlag && IssuerByte(25) == '0') return Omit(fieldIndex);
    // The check runs only while the record's card place still starts with a zero byte; once a card
    // number stands there it is not repeated.
    if (Module().logRecord[0][kLogCardOffset] == 0) {
        const uint16_t r = CheckTrack1(ctx.Track1);
        if (r != kIsoBuildOk) return r;
    }
    // The check above looked at the clear track; what is sent is the enciphered one whenever the
    // terminal supplied it.
    const char* track = Has(ctx.EncryptedTrack1) ? ctx.EncryptedTrack1 : ctx.Track1;
    size_t n = strnlen(track, sizeof ctx.Track1);
    // The end sentinel of track 1 is not part of the field, so one trailing '?' is cut off.
    if (n > 0 && track[n - 1] == '?') --n;
    return FormatField(track, n, fieldIndex);
}

// ----- bit 49 ------------------------------------------------------------------------------------
uint16_t BuildBit49a(const char*, int fieldIndex)
{
    {
        // 076 is the ISO 4217 number of the Brazilian real. Only its three digits are copied,
        // without the terminator.
        SetFieldBytes(COMPLEMENT_FIELD(currency), "076", 3);
    }
    return FixedText("076", fieldIndex);
}

// ----- bit 52 ------------------------------------------------------------------------------------
uint16_t BuildBit52a(const char*, int fieldIndex)
{
    // A PIN block that came is sent without asking whether one was needed; the refusal below
    // concerns only a missing one.
    if (HasPinBlock()) return PinBlockField(fieldIndex);
    // A card read by chip is not refused here for lacking a PIN block; for other cards the service
    // code in the card data decides.
    if (!ChipRead() && ServiceCodeAsksPin(Ctx().CardData)) return kIsoRefusePinRequired;
    return Omit(fieldIndex);
}

uint16_t BuildBit52b(const char* value, int fieldIndex)
{
    // Comes first, so a keyed entry leaves the bit out even if a PIN block is present, and is
    // never refused for lacking one.
    if (IsKeyedEntry()) return Omit(fieldIndex);
    // The layout's rules choose who demands the PIN: the issuer's flag or, through BuildBit52a,
    // the card's service code.
    if (LayoutRequestRules().pinByIssuerFlag) return BuildBit52PinBlock(value, fieldIndex);
    return BuildBit52a(value, fieldIndex);
}

uint16_t BuildBit52c(const char*, int fieldIndex)
{
    if (HasPinBlock()) return PinBlockField(fieldIndex);
    // Differs from BuildBit52a only in the question asked: the issuer's requirement here, the
    // service code there.
    if (!ChipRead() && IssuerRequiresPin(Ctx().CardData)) return kIsoRefusePinRequired;
    return Omit(fieldIndex);
}

uint16_t BuildBit52d(const char*, int fieldIndex)
{
    if (HasPinBlock()) return PinBlockField(fieldIndex);
    // This variant never demands a PIN; a missing block just leaves the bit out.
    return Omit(fieldIndex);
}

// ----- bit 54 ------------------------------------------------------------------------------------
uint16_t BuildBit54a(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    if (std::strcmp(ctx.ProcessingCode, "090000") != 0) return Omit(fieldIndex);
    char text[21];
    // The 20 characters are "0040", three bytes of the Terminal record, 'D' and the amount over 12
    // digits. With bytes "986" and a cash amount of 5000 the text is "0040986D000000005000".
    // Without a Terminal record the three bytes are "000".
    std::memcpy(text, "0040", 4);
    text[4] = TerminalByte(176);
    text[5] = TerminalByte(177);
    text[6] = TerminalByte(178);
    text[7] = 'D';
    RightAlignZeroFill(ctx.CashAmount, text + 8, 12);
    text[20] = '\0';
    {
        // The log record keeps just the 12 digits of the amount, while the complement below keeps
        // the whole text.
        SetFieldBytes(LOG_FIELD(cashAmount), text + 8, 12);
    }
    {
        SetFieldBytes(COMPLEMENT_FIELD(cashBit54), text, 20);
    }
    return FormatField(text, 20, fieldIndex);
}

// ----- bit 55 ------------------------------------------------------------------------------------
uint16_t BuildBit55a(const char*, int fieldIndex)
{
    // Missing chip data only leaves the bit out here, whereas BuildBit55b refuses the message for
    // it.
    if (!ChipRead() || IsKeyedEntry() || !Has(Ctx().ChipData)) return Omit(fieldIndex);
    return ChipDataField(fieldIndex);
}

uint16_t BuildBit55b(const char*, int fieldIndex)
{
    if (!Has(Ctx().ChipData)) return kIsoRefuseInvalidData;
    return ChipDataField(fieldIndex);
}

// ----- bit 60 ------------------------------------------------------------------------------------
uint16_t BuildBit60a(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    char text[8];
    std::memcpy(text, "201", 3);
    // A result code "Y1" gives "201Y1" and two blanks, so the field always has 7 characters. The
    // complement gets the four characters behind "201".
    Blanked(text + 3, 4, ctx.ChipResultCode, sizeof ctx.ChipResultCode);
    text[7] = '\0';
    {
        SetFieldBytes(COMPLEMENT_FIELD(chipResult), text + 3, 4);
    }
    return FormatField(text, 7, fieldIndex);
}

// ----- bit 61 ------------------------------------------------------------------------------------
uint16_t BuildBit61a(const char*, int fieldIndex)
{
    const uint8_t code = LogCode();
    // Codes 16, 17 and 26 put '4' into the seventh character, giving "00000040008".
    return PosDataField(code == 16 || code == 17 || code == 26, fieldIndex);
}

// The advice of a chip transaction the card decided: its record is logged under 0x82 (or 0x83)
// and the code the log keeps for the service (a pre-authorisation's 16 or 17) is in the
// complement, so the advice sent at once marks a pre-authorisation as its stored re-send (61c).
uint16_t BuildBit61d(const char*, int fieldIndex)
{
    const uint8_t code = COMPLEMENT_FIELD(offlineOriginalCode).at[0];
    return PosDataField(code == 16 || code == 17 || code == 26, fieldIndex);
}

// ----- bit 62 ------------------------------------------------------------------------------------
uint16_t BuildBit62b(const char*, int fieldIndex)
{
    const int inst = InstallmentsValue();
    char plan[20] = {};
    // The result is held back until the installments are logged, so the record has them even when
    // the plan is refused.
    const uint16_t r = PrivateLabelPlan(plan);
    {
        char text[12];
        // Code 160 is logged as "01" although its plan text has no count, and a missing or
        // out-of-range count is logged as "00". Code 161 logs the real count while its plan sends
        // "00".
        std::snprintf(text, sizeof text, "%02d", Ctx().TrnCode == 160 ? 1 : (inst > 0 && inst <= 99 ? inst : 0));
        SetFieldBytes(LOG_FIELD(instalments), text, 2);
    }
    if (r != kIsoBuildOk) return r;
    {
        SetField(COMPLEMENT_FIELD(planData), plan);
    }
    return Put(plan, fieldIndex);
}

uint16_t BuildBit62d(const char*, int fieldIndex)
{
    char pc[7];
    LogTextOf(reinterpret_cast<const char*>(Module().logRecord[0]) + 31, 6, pc);
    const auto plan = TextOfField(COMPLEMENT_FIELD(planData));
    // Only these two processing codes carry the plan, and only if the complement kept one;
    // otherwise the bit is left out without a refusal.
    if ((std::strcmp(pc, "009000") != 0 && std::strcmp(pc, "019000") != 0) || plan.text[0] == '\0')
        return Omit(fieldIndex);
    return Put(plan.text, fieldIndex);
}

// ----- bit 63 ------------------------------------------------------------------------------------
uint16_t BuildBit63a(const char*, int fieldIndex)
{
    char path[kBuilderPathMax];
    char ip[64];
    // Filled in beforehand, so the default address stands when no path to the file can be formed.
    std::snprintf(ip, sizeof ip, "%s", kCommTestDefaultIp);
    if (const char* file = ConfigFilePath(path, sizeof path, kCommTestPath))
        NV_InifileGetString("Geral", "IP", kCommTestDefaultIp, ip, sizeof ip, file);
    char hex[16];
    // An address that is not four parts of 0 to 255 refuses the message and is audited; the
    // default is not used in its place.
    if (!HexAddress(ip, hex, sizeof hex)) {
        AuditText("BuildBit63a", __LINE__, "Endereco IP invalido no teste de comunicacao");
        PrintConsistencyError("DADOS INCONSISTENTES", ip, std::strlen(ip), false);
        return kIsoDataInconsistent;
    }
    return Put(hex, fieldIndex);
}

uint16_t BuildBit63b(const char*, int fieldIndex)
{
    // Follows the presence of the PIN block, whichever builder the table names for bit 52.
    if (!HasPinBlock()) return Omit(fieldIndex);
    return FixedText("0", fieldIndex);
}

// ----- bit 67 ------------------------------------------------------------------------------------
namespace {
uint16_t InstallmentsField(bool onlyAboveOne, int fieldIndex)
{
    const int inst = InstallmentsValue();
    // A missing count is -1 and so falls under this test: variant a leaves the bit out where
    // variant b refuses. A count of 1 is also left out by a but sent as "01" by b.
    if (onlyAboveOne && inst <= 1) return Omit(fieldIndex);
    if (inst < 0) return kIsoRefuseInvalidData;
    char text[12];
    // The remainder keeps the text at two digits, which are both what is logged and what is sent.
    std::snprintf(text, sizeof text, "%02d", inst % 100);
    {
        SetFieldBytes(LOG_FIELD(instalments), text, 2);
    }
    return Put(text, fieldIndex);
}
}  // namespace

uint16_t BuildBit67a(const char*, int fieldIndex)
{
    return InstallmentsField(true, fieldIndex);
}

uint16_t BuildBit67b(const char*, int fieldIndex)
{
    return InstallmentsField(false, fieldIndex);
}

// ----- bits 70, 123 ------------------------------------------------------------------------------
uint16_t BuildBit70a(const char*, int fieldIndex)
{
    const char* code = CurrentRouting().tableLoadCode;
    return FormatField(code, strnlen(code, sizeof CurrentRouting().tableLoadCode), fieldIndex);
}

uint16_t BuildBit70b(const char*, int fieldIndex)
{
    return FixedText("000", fieldIndex);
}

uint16_t BuildBit123(const char*, int fieldIndex)
{
    const ModuleTraits* traits = Module().traits;
    const char* layout = traits && traits->layout ? traits->layout : "L0503";
    // Holds no terminator, so n must go with it. "L0503" gives "L0503NV" with n = 7; a name of 14
    // characters would leave room for the 'N' only.
    char text[15];  // the layout's name and "NV", cut to 15 characters
    size_t n = strnlen(layout, sizeof text);
    std::memcpy(text, layout, n);
    for (const char* tail = "NV"; *tail && n < sizeof text; ++tail) text[n++] = *tail;
    return FormatField(text, n, fieldIndex);
}

// ----- bit 124 -----------------------------------------------------------------------------------
uint16_t BuildBit124a(const char*, int fieldIndex)
{
    const char* serial = "";
    // Without a kept position the length is 0 and SerialField sends 20 blanks; the bit is not left
    // out.
    const size_t n = RequestTextAt(Ctx().AdminFieldRefs[kAdminRefPinpadSerial], 20, &serial);
    return SerialField(serial, n, fieldIndex);
}

// The request field the table hands this slot is not read: the serial number comes from the
// "DPIN:" field, or from the terminal's entry of the company's terminal file.
uint16_t BuildBit124b(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    // The serial number that came with the request wins, and the terminal file is then not read at
    // all.
    if (Has(ctx.PinpadSerial)) return SerialField(ctx.PinpadSerial, Len(ctx.PinpadSerial), fieldIndex);
    const uint8_t* log = Module().logRecord[0];
    char terminal[9] = {}, company[9] = {};
    // Terminal and company are read from the log record in preparation, so both must have been
    // stored there before this builder runs.
    std::memcpy(terminal, log, 8);
    std::memcpy(company, log + 185, 8);
    // The company becomes a directory name and the terminal a section name, so both are checked
    // before the path is formed.
    if (!IsValidCompanyCode(company) || !IsTerminalSectionName(terminal, 8)) {
        AuditText("BuildBit124b", __LINE__, "Terminal ou empresa invalidos para terminais.ini");
        PrintConsistencyError("DADOS INCONSISTENTES", nullptr, 0, false);
        return kIsoDataInconsistent;
    }
    char relative[64], path[kBuilderPathMax];
    FormatCompanyPath(relative, company);
    char serial[64];
    // Preset with the default, so the field goes out blank when no path to the file can be formed.
    std::memcpy(serial, kPinpadSerialDefault, sizeof kPinpadSerialDefault);
    // Key names are matched without their leading blanks, as the lines of the file are read.
    const char* key = kPinpadSerialKey;
    while (*key == ' ') ++key;
    if (const char* file = ConfigFilePath(path, sizeof path, relative))
        NV_InifileGetString(terminal, key, kPinpadSerialDefault, serial, sizeof serial, file);
    return SerialField(serial, strnlen(serial, 20), fieldIndex);
}

uint16_t BuildBit124e(const char*, int fieldIndex)
{
    const FieldBuilderKept& kept = KeptBuilderValues();
    // Sends the copy that SerialField stored earlier, so it depends on bit 124 having been built
    // by 124a or 124b. Until then the kept text is empty and the length is 0.
    return FormatField(kept.pinpadSerial, strnlen(kept.pinpadSerial, 20), fieldIndex);
}

// ----- bit 127 -----------------------------------------------------------------------------------
uint16_t BuildBit127b(const char*, int fieldIndex)
{
    return FixedText("000000000", fieldIndex);
}

uint16_t BuildBit127d(const char*, int fieldIndex)
{
    return Put(TextOfField(LOG_FIELD(hostNsu)).text, fieldIndex);
}
