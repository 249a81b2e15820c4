// bin_query.cpp - the BIN query (21), its credit and debit service-1 replies and the pieces they
// share (see bin_query.h).
#include "bin_query.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "brand_table.h"
#include "card_data_checks.h"
#include "card_protection.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "credit_services.h"
#include "debit_services.h"
#include "emv_reply_items.h"
#include "fleet_services.h"
#include "interpdv.h"
#include "module_config.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_message.h"
#include "pos_reply.h"
#include "prodtarvo.h"
#include "request_cursor.h"
#include "request_field_rules.h"
#include "scramblers.h"
#include "service_rules.h"
#include "service_utilities.h"
#include "trace_routing.h"
#include "transaction_context.h"
#include "transaction_services.h"

namespace {

const char kAuditId[] = "corvanet/consultabins";
const char kTextNotAllowed[] = "Operacao nao permitida";
const char kTextMinimumVersion[] = "Exige versao minima";
const char kTextChipOffCredit[] = "Func.chip inativa.Passe o cartao";
const char kTextChipOffDebit[] = "Func.chip inativa. Passe o cartao";
const char kGetCard[] = "GETCARD:111110000110010000";
const char kMapacapCredit[] = "031046MAPACAP:0<#>049MAPACAP:0<#>048MAPACAP:0";
const char kMapacapDebit[] = "031060MAPACAP:0";
const char kPromptMarker[] = "031099XCNFP:1";

// Both flags belong to the query in progress. TakeClientFlags sets them at its start, and the item
// builders below read them to choose the reply's form. They outlive the query, so a path that
// builds items without calling TakeClientFlags first would use the previous terminal's flags.
int g_currentClient = 0;
int g_oldClient = 0;

void AuditError(const char* function, const char* text)
{
    WriteAuditText('E', text, kAuditId, function, __FILE__, __LINE__);
}

CompanyTableEntry* Entry()
{
    return CurrentEstablishment();
}

int ModuleId()
{
    const CorvanetModule& m = Module();
    return m.traits ? m.traits->moduleId : 0;
}

// "%0*d" of the value into width characters of out (no terminator).
void PutNumber(char* out, size_t width, long value)
{
    // The width is a minimum for the format, so a longer number is cut from the left to its last
    // digits: 7 in width 4 gives "0007", and 123456 in width 5 gives "23456". Exactly width
    // characters are copied, so a fixed-column record is never overrun and gets no terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%0*ld", int(width), value);
    const size_t n = std::strlen(text);
    std::memcpy(out, text + (n > width ? n - width : 0), width);
}

// The card number of the context's card data (up to '=').
size_t CardNumberLength(const char* cardData)
{
    // Keyed card data has no '=', so the count then runs to the terminator, or to 40 at most.
    size_t n = 0;
    while (n < 40 && cardData[n] && cardData[n] != '=') ++n;
    return n;
}


const uint8_t* CreditBlock()
{
    // Null without an establishment or its acquirer configuration. Callers then leave their
    // columns at the '0' fill.
    const CompanyTableEntry* e = Entry();
    return e && e->acquirerConfig ? e->acquirerConfig->credit : nullptr;
}
const uint8_t* DebitBlock()
{
    const CompanyTableEntry* e = Entry();
    return e && e->acquirerConfig ? e->acquirerConfig->debit : nullptr;
}

// The card's product code by the products database (the establishment uses it), "%05d".
bool ProductsDatabaseCode(char out[5])
{
    const CompanyTableEntry* e = Entry();
    const char* issuer = CurrentIssuer();
    if (!e || !e->multiBrandFile || !issuer) return false;
    // The lookup key is the issuer's two-character code with a '0' in front, so issuer "12" is
    // looked up as "012". The result starts as "00000", a valid record value even if the lookup
    // writes nothing into it.
    char code[4] = {'0', issuer[0], issuer[1], '\0'};
    char product[6] = "00000";
    GetCardProductCode(product, code);
    std::memcpy(out, product, 5);
    return true;
}

// The brand code of the card in the given list when the brand table knows it.
bool BrandCode(int list, char out[5])
{
    if (!Module().brandTableEnabled) return false;
    // A result below 1 means the list has no brand for the card. out is then untouched, so the
    // caller can try its next source.
    const int brand = FindBrandCode(Context().CardData, list);
    if (brand < 1) return false;
    PutNumber(out, 5, brand);
    return true;
}

// Card product code of a credit record (positions 4-8).
void PutCreditProductCode(char* out)
{
    // With the issuerBrandCodes rule the issuer's own code is the sole source. Otherwise the first
    // source that knows the card wins: brand table, then products database, then a fallback
    // number, so the five columns are always filled.
    if (ModuleServiceRules().issuerBrandCodes) {
        GetCardBrandCode(out);
        return;
    }
    if (BrandCode(kBrandCredit, out) || ProductsDatabaseCode(out)) return;
    PutNumber(out, 5, CreditBrandFallback());
}

// Card product code of a debit record (positions 4-8); a voucher issuer's is "00001".
void PutDebitRecordProductCode(char* out, bool voucher)
{
    if (voucher) std::memcpy(out, "00001", 5);
    // When neither the brand table nor the products database knows the card, PutDebitProductCode
    // writes nothing, and the columns keep the '0' fill that the record had before this call.
    if (ModuleServiceRules().issuerBrandCodes) GetDebitBrandCode(out);
    else if (!voucher) PutDebitProductCode(out);
}

// The instalment and fee columns 15-23 of a credit record.
void PutCreditConfiguration(char* record, const BinQueryRequest& q)
{
    const uint8_t* b = CreditBlock();
    if (!b) return;
    record[15] = char(b[11]);
    const char* minNo = reinterpret_cast<const char*>(b + 18);
    const char* minWith = reinterpret_cast<const char*>(b + 22);
    // The block holds two ranges and the record carries one that spans both: the lower minimum and
    // the higher maximum. Both are two-digit texts, so comparing bytes orders them as numbers.
    // Minimums "02" and "04" with maximums "06" and "12" give "02" and "12".
    std::memcpy(record + 16, std::memcmp(minNo, minWith, 2) <= 0 ? minNo : minWith, 2);
    const char* maxNo = reinterpret_cast<const char*>(b + 16);
    const char* maxWith = reinterpret_cast<const char*>(b + 20);
    std::memcpy(record + 18, std::memcmp(maxNo, maxWith, 2) >= 0 ? maxNo : maxWith, 2);
    // A private-label issuer has its own maximum, which replaces the one just chosen, so this must
    // come after the comparison.
    if (IssuerPosition(kIssuerPrivateLabel) == '1') std::memcpy(record + 18, b + 88, 2);
    std::memcpy(record + 20, b + 12, 4);
    // Type 9 overrides columns set earlier: the minimum becomes "00" and the PIN column 14 is
    // cleared. This is why MontaServico1Credito0x300 calls this method after deciding on the PIN.
    if (q.type == 9) {
        std::memcpy(record + 16, "00", 2);
        record[14] = '0';
    }
}

// The issuer's name as the issuer entry holds it (positions 2-21).
constexpr size_t kIssuerNameWidth = 20;
void IssuerName(char out[kIssuerNameWidth + 1])
{
    const char* issuer = CurrentIssuer();
    // Zeroing one byte more than the name's width ends the text even when the issuer's name fills
    // its 20 columns. Without an issuer the name is empty.
    std::memset(out, 0, kIssuerNameWidth + 1);
    if (issuer) std::memcpy(out, issuer + 2, kIssuerNameWidth);
}

// The client flags from "VRSCLI:"; 0 when the version is refused.
int TakeClientFlags()
{
    g_currentClient = g_oldClient = 0;
    const char* value = nullptr;
    size_t n = 0;
    // A request without a version passes with both flags 0. The service itself later refuses
    // swiped or chip data that came without a version.
    if (!FindRequestValue("VRSCLI:", kPosHeaderSize, &value, &n) || n == 0) return 1;
    char v[32];
    const size_t keep = n < sizeof v - 1 ? n : sizeof v - 1;
    std::memcpy(v, value, keep);
    v[keep] = '\0';
    if (v[0] == 'C') {
        // Versions are compared as text, character by character. "Cc104" and above is a current
        // client; "Cc094" to "Cc103" outside a top-up environment is accepted with both flags 0;
        // "Cc093" and below is refused there.
        if (std::strcmp(v, "Cc104") >= 0) g_currentClient = 1;
        const CompanyTableEntry* e = Entry();
        if (e && e->topUpEnvironment) {
            // 'r' sorts after 'c', so a "Cr" version has just passed the "Cc104" comparison and
            // been marked current. In a top-up environment that mark is taken back and the client
            // is treated as old. Nothing starting with 'C' is refused in this branch.
            if (std::strncmp(v, "Cr", 2) == 0) {
                g_currentClient = 0;
                g_oldClient = 1;
            } else if (std::strcmp(v, "Cc104") < 0) {
                g_oldClient = 1;
            }
        } else if (std::strcmp(v, "Cc093") <= 0) {
            return 0;
        }
    } else if (v[0] == 'M') {
        // Whatever follows a ';' is cut so that the version alone is compared. "M1.1" and below is
        // refused, "M1.2" is accepted with both flags 0, and "M1.3" counts as current.
        if (char* semi = std::strchr(v, ';')) *semi = '\0';
        if (std::strcmp(v, "M1.1") <= 0) return 0;
        if (std::strcmp(v, "M1.3") >= 0) g_currentClient = 1;
    }
    return 1;
}

// The AID item of the issuer: the 'R' form for an old client, else 'X' "R21" with the code. The
// 'R' form carries the code in its value ("00000" and the code) and the query's amount as its text.
void AddAidItem(BinReply& reply, const char* code)
{
    const CompanyTableEntry* e = Entry();
    if (!e) return;
    if (g_oldClient) {
        // Five zeros, at most three characters of code and the terminator fill these 9 bytes
        // exactly: code "057" becomes "00000057".
        char value[9];
        std::snprintf(value, sizeof value, "00000%.3s", code);
        reply.Add(BuildBinQueryRField(reply.Here(), reply.Room(), value, Context().Amount, CurrentIssuer(), e));
    } else {
        reply.Add(BuildR21Field(reply.Here(), reply.Room(), CurrentIssuer(), e, code));
    }
}

// The chip instructions shared by credit and debit: "DPCHIP:1", "GETCARD:" and the extra text.
void AppendChipInstructions(char* list, size_t size)
{
    AppendSemicolonField(list, size, "DPCHIP:1");
    AppendSemicolonField(list, size, kGetCard);
    // A build without EMV fall-back options tells the terminal nothing about them.
    const CorvanetModule& m = Module();
    // The fall-back options are left out only when traits exist and say so. A module without
    // traits still sends them.
    if (m.traits && !m.traits->readsEmvFallbackOptions) return;
    if (const CompanyTableEntry* e = Entry()) AppendFallbackField(e->emvFallback, list, size);
}

void AddTextItem(BinReply& reply, char tag, const char* text)
{
    // An empty text adds no item at all, so callers can pass lists that were never filled.
    if (text[0]) reply.Typed(tag, text);
}

}  // namespace

// ----- the reply ----------------------------------------------------------------------------------

int RefuseRequest(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode)
{
    // Always returns 0, so a check can refuse and leave in one return statement. The text is cut
    // to its buffer. The code is written only when both pointers are given, and refusalCode must
    // have at least two characters.
    std::snprintf(text, kRefusalTextSize, "%s", why);
    if (code && refusalCode) {
        std::memcpy(code, refusalCode, 2);
        code[2] = '\0';
    }
    return 0;
}

char TerminalPosition(int position)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    // A missing establishment or table, or a position outside the record, reads as '0'. The
    // permission checks treat that as not allowed, so an incomplete configuration refuses instead
    // of granting.
    if (!e || !e->tables.terminal || position < 0 || position >= kTerminalRecordWidth) return '0';
    return e->tables.terminal[position];
}

// The reply is built in place in the module's single reply buffer, starting from a copy of the
// request's header with the type changed. Two builders alive at once would write over each other,
// and the copied length field stays the request's until Send stores the real one.
BinReply::BinReply() : buffer_(Module().exchange.reply), at_(kPosHeaderSize)
{
    std::memcpy(buffer_, Module().exchange.request, kPosHeaderSize);
    buffer_[kPosHdrType] = kReplyDone;
}

void BinReply::Typed(char tag, const char* data, size_t length)
{
    at_ += PutTextItem(buffer_ + at_, Room(), tag, data, length);
}

void BinReply::Typed(char tag, const char* text)
{
    Typed(tag, text, std::strlen(text));
}

uint8_t* BinReply::Here()
{
    // External builders write at this address with Room() as their limit, then pass the size they
    // return to Add. Until Add is called the position has not moved, and the next item would
    // overwrite theirs.
    return buffer_ + at_;
}

size_t BinReply::Room() const
{
    // The test before the subtraction matters because the sizes are unsigned: a position past the
    // end would otherwise wrap into a huge room.
    return at_ < kPosRequestMax ? kPosRequestMax - at_ : 0;
}

void BinReply::Add(size_t written)
{
    // Builders return 0 when they have nothing to send or no room, which leaves the position where
    // it was. A count larger than the room is ignored, so that item is dropped from the reply.
    if (written <= Room()) at_ += written;
}

void BinReply::Send()
{
    // The length field counts the bytes after the header, while SendReply takes the whole length.
    // It is stored here because it is known only once the last item is in.
    StoreLe16(buffer_ + kPosVariableLengthOffset, uint16_t(at_ - kPosHeaderSize));
    SendReply(uint16_t(at_));
}

size_t BuildBinQueryReplyHead(BinReply& reply, const char* record, size_t recordLength, const char* flags,
                              size_t flagsLength)
{
    reply.Typed('1', record, recordLength);
    reply.Typed('2', flags, flagsLength);
    return reply.Length();
}

// ----- card-cipher parameter items ------------------------------------------------------------------

namespace {

bool HasKey(const CryptoParameterSet& s)
{
    // A set counts as having a key only with an identifier and exactly 32 key characters. A
    // shorter key is treated as absent. The count is bounded by the field, so a key filling it
    // without a terminator is not read past.
    return s.identifier[0] && strnlen(s.key, sizeof s.key) == 32;
}
bool HasValue16(const CryptoParameterSet& s)
{
    return s.secondIdentifier[0] && strnlen(s.secondKey, sizeof s.secondKey) == 16;
}
bool HasIdentifierAlone(const CryptoParameterSet& s)
{
    // An identifier whose key is empty. It can't hold together with HasKey, so
    // BuildMerchantInfoField adds at most one of the two entries for a set.
    return s.identifier[0] && s.key[0] == '\0';
}

size_t PutItem(uint8_t* at, size_t room, char tag, const char* data, size_t n)
{
    return PutTextItem(at, room, tag, data, n);
}

}  // namespace

size_t BuildMerchantDataField(uint8_t* at, size_t room, const CompanyTableEntry& entry)
{
    const CryptoParameterSet& a = entry.cryptoA;
    char data[52];
    // With a key the item has 52 characters: second identifier (2), second key (16), identifier
    // (2), key (32). Without one it has 20: a two-digit prefix, the second key and, from column
    // 18, its check letters. The '0' fill keeps the columns in place when a part is absent, and
    // "99" marks an absent second key in both forms.
    std::memset(data, '0', sizeof data);
    if (HasKey(a)) {
        if (HasValue16(a)) {
            std::memcpy(data, a.secondIdentifier, 2);
            std::memcpy(data + 2, a.secondKey, 16);
        } else {
            std::memcpy(data, "99", 2);
        }
        std::memcpy(data + 18, a.identifier, 2);
        std::memcpy(data + 20, a.key, 32);
        return PutItem(at, room, '3', data, 52);
    }
    if (HasValue16(a)) {
        std::memcpy(data, "02", 2);
        std::memcpy(data + 2, a.secondKey, 16);
        ComputeCheckLetters(a.secondKey, data + 18);
    } else {
        std::memcpy(data, "99", 2);
    }
    return PutItem(at, room, '3', data, 20);
}

size_t BuildMerchantField6(uint8_t* at, size_t room, const CompanyTableEntry& entry)
{
    const CryptoParameterSet& b = entry.cryptoB;
    char data[53];
    // This item is 53 characters long whatever the set holds. Column 0 tells the contents: '2' for
    // a key, with the second value if there is one, '1' for the second value alone, and '0' for
    // neither. The other columns follow the 52-character layout of item '3', one place to the
    // right.
    std::memset(data, '0', sizeof data);
    if (HasKey(b)) {
        data[0] = '2';
        if (HasValue16(b)) {
            std::memcpy(data + 1, b.secondIdentifier, 2);
            std::memcpy(data + 3, b.secondKey, 16);
        }
        std::memcpy(data + 19, b.identifier, 2);
        std::memcpy(data + 21, b.key, 32);
    } else if (HasValue16(b)) {
        data[0] = '1';
        std::memcpy(data + 1, "02", 2);
        std::memcpy(data + 3, b.secondKey, 16);
        ComputeCheckLetters(b.secondKey, data + 19);
    }
    return PutItem(at, room, '6', data, 53);
}

size_t BuildMerchantInfoField(uint8_t* at, size_t room, const CompanyTableEntry& entry)
{
    char body[200];
    size_t n = 0;
    // Each entry is the set digit, a two-digit length, the kind, the identifier and the value. The
    // length is passed as text and counts kind, identifier and value, so it must agree with
    // valueLength: 1 + 2 + 32 gives "35", 1 + 2 + 16 gives "19", and an identifier alone gives
    // "03". The largest mix, a key and a second value in both sets, takes 120 of the 200 bytes.
    auto add = [&](char set, const char* length, char kind, const char* id, const char* value, size_t valueLength) {
        body[n++] = set;
        std::memcpy(body + n, length, 2);
        n += 2;
        if (kind) body[n++] = kind;
        std::memcpy(body + n, id, 2);
        n += 2;
        std::memcpy(body + n, value, valueLength);
        n += valueLength;
    };
    const CryptoParameterSet& a = entry.cryptoA;
    const CryptoParameterSet& b = entry.cryptoB;
    if (HasIdentifierAlone(a)) add('1', "03", '3', a.identifier, "", 0);
    if (HasKey(a)) add('1', "35", '1', a.identifier, a.key, 32);
    if (HasValue16(a)) add('1', "19", '0', a.secondIdentifier, a.secondKey, 16);
    if (HasKey(b)) add('2', "35", '1', b.identifier, b.key, 32);
    if (HasValue16(b)) add('2', "19", '0', b.secondIdentifier, b.secondKey, 16);
    if (n == 0) return 0;
    // Four bytes of item head, the four characters "Q023" and the entries. The length stored in
    // the head leaves the head itself out: one 32-character key makes n 38, the stored length 42
    // and the whole item 46 bytes. With no entries nothing is written and 0 is returned.
    const size_t size = 4 + 4 + n;
    if (!at || size > room) return 0;
    at[0] = 1;
    at[1] = 'X';
    StoreLe16(at + 2, uint16_t(4 + n));
    std::memcpy(at + 4, "Q023", 4);
    std::memcpy(at + 8, body, n);
    NV_MemWipe(body, sizeof body);
    return size;
}

int AppendSemicolonField(char* list, size_t size, const char* entry)
{
    if (!list || !entry || size == 0) return 0;
    // Appends whole or not at all: on 0 the list is unchanged, so the terminal is never given half
    // an entry. A separator is added when the list has text not already ending in ';', or after
    // any text when the semicolonAlways rule is set.
    const size_t have = strnlen(list, size);
    const size_t n = std::strlen(entry);
    const bool separator =
        have > 0 && (ModuleServiceRules().semicolonAlways || (list[have - 1] != ';' && n > 0));
    // The comparison keeps a byte for the terminator. Adding "CTAH:1" to "TRAT:2" makes 6 + 1 + 6
    // = 13 characters and so needs a size of at least 14.
    if (have + (separator ? 1 : 0) + n >= size) return 0;
    if (separator) list[have] = ';';
    std::memcpy(list + have + (separator ? 1 : 0), entry, n + 1);
    return 1;
}

// ----- capture records ------------------------------------------------------------------------------

void PutCaptureModuleId(char* record)
{
    PutNumber(record, 4, ModuleId());
}

void PutCaptureLastFour(char* record)
{
    const char* card = Context().CardData;
    const size_t n = CardNumberLength(card);
    // Column 9 asks the terminal for the last four digits and columns 10-13 hold them for
    // comparison. With a number shorter than four digits the request still stands and those
    // columns keep the caller's '0' fill, so the record must be filled before this call.
    record[9] = '1';
    if (n >= 4) std::memcpy(record + 10, card + n - 4, 4);
}

bool PutDebitProductCode(char* out)
{
    return BrandCode(kBrandDebit, out) || ProductsDatabaseCode(out);
}

void PutDebitRecordColumns(char* record)
{
    // The first two pairs change places on the way: block bytes 18-19 go to columns 16-17 and
    // bytes 16-17 to columns 18-19. Without a debit block these columns stay '0', but the dates
    // below are still written.
    if (const uint8_t* d = DebitBlock()) {
        std::memcpy(record + 16, d + 18, 2);
        std::memcpy(record + 18, d + 16, 2);
        std::memcpy(record + 20, d + 12, 4);
    }
    // The earliest date has no column in this record. MontaConsultaBinsDebito sends it in the list
    // as "DATAPRE:".
    char earliest[9], latest[9], first[9];
    DebitDateLimits(Entry(), earliest, latest, first);
    std::memcpy(record + 24, latest, 8);
    std::memcpy(record + 32, first, 8);
}

void AddMerchantItem(BinReply& reply)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    if (!e) return;
    // A current client gets both parameter sets in the one 'X' item, or no item when neither set
    // is filled. Other clients get set A in item '3', which is sent even when it is empty.
    if (g_currentClient) reply.Add(BuildMerchantInfoField(reply.Here(), reply.Room(), *e));
    else reply.Add(BuildMerchantDataField(reply.Here(), reply.Room(), *e));
}

void AddMerchantField6(BinReply& reply)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    // Set B travels in item '6' for clients that are not current. For a current client it is
    // already inside the 'X' item of AddMerchantItem.
    if (e && !g_currentClient) reply.Add(BuildMerchantField6(reply.Here(), reply.Room(), *e));
}

int MontaServico1Credito0x300(char record[kCaptureRecordSize], const BinQueryRequest& q, char text[kRefusalTextSize],
                              char code[3])
{
    char name[kIssuerNameWidth + 1];
    IssuerName(name);
    WriteAuditFormat(kAuditId, "MontaServico1Credito0x300", __FILE__, __LINE__, 'H',
                     "%s CapTrilha1:%c CapTrilha2:%c ObrigaChip:%c Cvc2Mag:%c Cvc2Dig:%c 4UltDig:%c "
                     "TratSrvCode1:%c TratServCode3:%c PedirSenha:%c InseriuChip=%d Fall:%c ",
                     name, IssuerPosition(kIssuerCaptureTrack1), IssuerPosition(kIssuerCaptureTrack2),
                     IssuerPosition(kIssuerChipMode), IssuerPosition(kIssuerCvvSwiped), IssuerPosition(kIssuerCvvKeyed),
                     IssuerPosition(kIssuerLastFourDigits), IssuerPosition(kIssuerServiceCodeChip),
                     IssuerPosition(kIssuerServiceCodePin), IssuerPosition(kIssuerAlwaysPin), q.chipInserted ? 1 : 0,
                     q.fallback ? q.fallback : ' ');
    // Columns left untouched below mean "not requested", so the whole record starts as '0'. The
    // record has no terminator and is handled by length.
    std::memset(record, '0', kCaptureRecordSize);
    PutCaptureModuleId(record);
    PutCreditProductCode(record + 4);
    const char* card = Context().CardData;
    if (q.kind == '0' && q.chipCapable) {
        // An inserted chip is refused when the issuer has chip use switched off, since the
        // terminal must then ask for a swipe. When a chip card was swiped instead, column 42 tells
        // the terminal to use the chip. MontaConsultaBinsCredito later reads that column to decide
        // on the AID items.
        if (q.chipInserted) {
            if (IssuerPosition(kIssuerChipMode) == '0') return RefuseRequest(text, code, kTextChipOffCredit, kCodeRefused);
            record[42] = '1';
        } else if (q.captureMode == 1 && IsChipCard(card, q.fallback)) {
            record[42] = '1';
        }
    }
    const bool lastFourEveryKind = ModuleServiceRules().lastFourEveryKind != 0;
    // For keyed cards only the security-code column is considered. The last four digits were
    // already typed as part of the number, and no PIN is requested here.
    if (q.captureMode == 2) {
        if (q.type != 2 && IssuerPosition(kIssuerCvvKeyed) == '1') record[40] = '1';
    } else {
        if (q.type != 2 && !q.chipInserted && IssuerPosition(kIssuerCvvSwiped) == '1') record[40] = '1';
        // Type 2 normally skips the last-four check, but the lastFourEveryKind rule includes it.
        // With the chip inserted it is skipped in either case.
        if ((q.type != 2 || lastFourEveryKind) && !q.chipInserted && IssuerPosition(kIssuerLastFourDigits) == '1')
            PutCaptureLastFour(record);
        // Types 6 and 68 ask for the PIN whatever the card's service code or the issuer's settings
        // say.
        if (RequiresPin(card) || q.type == 6 || q.type == 68) record[14] = '1';
    }
    // Must stay last, because for type 9 it clears the PIN column that may just have been set.
    PutCreditConfiguration(record, q);
    return 1;
}

int MontaServico1Debito0x300(char record[kCaptureRecordSize], const BinQueryRequest& q, char text[kRefusalTextSize],
                             char code[3])
{
    const ServiceRules& rules = ModuleServiceRules();
    char name[kIssuerNameWidth + 1];
    IssuerName(name);
    // The layout-L0502 trace also names the cancellation password.
    char password[16] = "";
    if (rules.debitTraceShowsPassword)
        std::snprintf(password, sizeof password, " SenhaEstorno:%c", IssuerPosition(kIssuerCancellationPassword));
    // The trace is written before the first refusal, so refused queries also leave the issuer's
    // settings in the audit.
    WriteAuditFormat(kAuditId, "MontaServico1Debito0x300", __FILE__, __LINE__, 'H',
                     "%s CapTrilha1:%c CapTrilha2:%c%s, ObrigaSolChip:%c CapCvc2:%c 4UltDig:%c TrataServCode1:%c "
                     "PedirSenha:%c InseriuChip=%d Fall:%c ",
                     name, IssuerPosition(kIssuerCaptureTrack1), IssuerPosition(kIssuerCaptureTrack2), password,
                     IssuerPosition(kIssuerChipMode), IssuerPosition(kIssuerCvvSwiped),
                     IssuerPosition(kIssuerLastFourDigits), IssuerPosition(kIssuerServiceCodeChip),
                     IssuerPosition(kIssuerAlwaysPin), q.chipInserted ? 1 : 0, q.fallback ? q.fallback : ' ');
    std::memset(record, '0', kCaptureRecordSize);
    const bool voucher = IssuerPosition(kIssuerVoucher) == '1';
    const CompanyTableEntry* e = Entry();
    // The establishment's debit block does not apply to vouchers, which share this record with
    // debit.
    if (!voucher && e && e->debitBlock) return RefuseRequest(text, code, "Bloqueio debito", kCodeRefused);
    PutNumber(record, 4, ModuleId());
    PutDebitRecordProductCode(record + 4, voucher);
    const char* card = Context().CardData;
    if (q.chipCapable && q.chipInserted) {
        if (IssuerPosition(kIssuerChipMode) == '0') return RefuseRequest(text, code, kTextChipOffDebit, kCodeRefused);
        record[42] = '1';
    } else if (q.chipCapable && q.kind == '1' && IsChipRequired(card, q.fallback)) {
        record[42] = '1';
    }
    if (q.type != 2 && !q.chipInserted && IssuerPosition(kIssuerCvvSwiped) == '1') record[40] = '1';
    if ((q.type != 2 || rules.lastFourEveryKind) && !q.chipInserted && IssuerPosition(kIssuerLastFourDigits) == '1')
        PutCaptureLastFour(record);
    // The build's rule decides whether the PIN depends on the issuer's flag alone or on
    // RequiresPin for this card. Type 2 never asks for it, and type 68 always does.
    const bool pin = rules.debitPinByIssuerFlag ? IssuerRequiresPin() : RequiresPin(card) != 0;
    if (q.type != 2 && (pin || q.type == 68)) record[14] = '1';
    PutDebitRecordColumns(record);
    return 1;
}

void FillDebitCaptureRecord(char record[kOldCaptureRecordSize], const BinQueryRequest& q)
{
    std::memset(record, '0', kOldCaptureRecordSize);
    PutNumber(record, 2, ModuleId() % 100);
    if (q.captureMode == 1 && IssuerPosition(kIssuerLastFourDigits) == '1') {
        // PutCaptureLastFour writes to columns 9-13 of the newer layout, so it works on a scratch
        // record and the five characters are moved to columns 2-6 of the old one.
        char full[kCaptureRecordSize];
        std::memset(full, '0', sizeof full);
        PutCaptureLastFour(full);
        std::memcpy(record + 2, full + 9, 5);
    }
    record[7] = '1';
    if (const uint8_t* d = DebitBlock()) {
        std::memcpy(record + 11, d + 16, 2);
        std::memcpy(record + 13, d + 12, 4);
    }
    char earliest[9], latest[9], first[9];
    DebitDateLimits(Entry(), earliest, latest, first);
    std::memcpy(record + 17, latest, 8);
}

void DebitDateLimits(const CompanyTableEntry* entry, char earliest[9], char latest[9], char firstInstalment[9])
{
    // The dates the debit unit keeps for the establishment (from the acquirer file, or its
    // defaults), so the BIN query announces what the pre-dated sale will accept.
    PreDatedDates dates = {};
    // A filled latest date marks the establishment's stored dates as present. Without them the
    // limits are worked out into the local copy only and the entry is left unchanged. Without an
    // establishment, all three dates are the one zero days ahead.
    if (entry && entry->acquirerConfig && entry->acquirerConfig->preDated.latest[0]) {
        dates = entry->acquirerConfig->preDated;
    } else if (entry) {
        ComputeDateLimits(*entry, &dates);
    } else {
        DateInDays(dates.earliest, 0);
        DateInDays(dates.latest, 0);
        DateInDays(dates.firstInstalment, 0);
    }
    std::memcpy(earliest, dates.earliest, 9);
    std::memcpy(latest, dates.latest, 9);
    std::memcpy(firstInstalment, dates.firstInstalment, 9);
}

// ----- the credit and debit replies -------------------------------------------------------------------

int CurrentClientFlag()
{
    return g_currentClient;
}

int OldClientFlag()
{
    return g_oldClient;
}

int MontaConsultaBinsCredito(char text[kRefusalTextSize], char code[3], const BinQueryRequest& q)
{
    // The two permissions are independent: an issuer that is both private label and credit must
    // pass both tests. They come before the reply is started, so a refusal leaves the reply buffer
    // alone.
    if (IssuerPosition(kIssuerPrivateLabel) == '1' && TerminalPosition(kTerminalPrivateLabelAllowed) == '0') {
        AuditError("MontaConsultaBinsCredito", "PLabel nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    } else if (IssuerPosition(kIssuerCredit) == '1' && TerminalPosition(kTerminalCreditAllowed) == '0') {
        AuditError("MontaConsultaBinsCredito", "Credito nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    }
    const bool current = Context().InterfaceVersion == kCurrentInterfaceVersion;
    const bool keyed = q.captureMode == 2;
    char record[kCaptureRecordSize];
    char flags[11];
    size_t recordLength = kCaptureRecordSize, flagsLength = 11;
    char list[kInstructionsMax + 1] = "";
    char mapacap[kQueueItemMax + 1] = "";
    std::memset(flags, '0', sizeof flags);
    flags[0] = TerminalPosition(kTerminalCreditAllowed);
    flags[1] = TerminalPosition(kTerminalMerchantInstalments);
    flags[2] = TerminalPosition(kTerminalIssuerInstalments);
    flags[5] = TerminalPosition(kTerminalCancelAllowed);
    flags[6] = TerminalPosition(kTerminalPreAuthAllowed);
    flags[7] = TerminalPosition(kTerminalIssuerInstalments);
    // The record must be built first, because the flags and instructions after it read its columns
    // 9 and 40.
    if (current) {
        if (!MontaServico1Credito0x300(record, q, text, code)) return 0;
        if (flags[6] == '1') flags[8] = TerminalPosition(kTerminalCancelAllowed);
        if (TerminalPosition(kTerminalPreAuthAllowed) == '1' || TerminalPosition(kTerminalPreAuthInstalments) == '1') flags[9] = '1';
        if (keyed) flags[10] = TerminalPosition(kTerminalAvsAllowed);
        // Type 9 withdraws the issuer-instalment flag, and the merchant-instalment flag as well
        // unless the terminal allows instalments on pre-authorisations.
        if (q.type == 9) {
            flags[2] = '0';
            if (TerminalPosition(kTerminalPreAuthInstalments) != '1') flags[1] = '0';
        }
        if (record[40] == '1' && IssuerPosition(kIssuerCvvIndicator) == '0') AppendSemicolonField(list, sizeof list, "CSEG:2");
        if (keyed && IssuerPosition(kIssuerEmbossedCheck) == '1' && q.type != 2) {
            const char* card = Context().CardData;
            const size_t n = strnlen(card, sizeof Context().CardData);
            char entry[16];
            // Keyed data has no '=', so the end of the data is the end of the card number and its
            // last four characters are the embossed digits. A number ending in 1234 gives
            // "EMBDIG:1234".
            std::snprintf(entry, sizeof entry, "EMBDIG:%.4s", n >= 4 ? card + n - 4 : card);
            AppendSemicolonField(list, sizeof list, entry);
        }
        if (q.chipCapable) {
            AppendChipInstructions(list, sizeof list);
            if (TerminalPosition(kTerminalPreAuthAllowed) == '1') {
                char cpre[16];
                // One digit for types 5 and 19, then three that repeat whether the security code
                // is requested. Type 5 with the code requested gives "CPRE:1001", and another type
                // without it "CPRE:0000".
                std::snprintf(cpre, sizeof cpre, "CPRE:%c%s", (q.type == 5 || q.type == 19) ? '1' : '0',
                              record[40] == '1' ? "001" : "000");
                AppendSemicolonField(list, sizeof list, cpre);
            }
        }
        AppendSemicolonField(list, sizeof list, "TRAT:2");
        const CompanyTableEntry* e = Entry();
        if (e && e->acquirerConfig && e->acquirerConfig->voucherCodeCollection == 1 && q.kind == '0')
            AppendSemicolonField(list, sizeof list, "CTAH:1");
        if (keyed) AppendSemicolonField(list, sizeof list, "PERIFERICO:1");
        if (keyed && (q.type == 2 || q.type == 5 || q.type == 19)) AppendSemicolonField(list, sizeof list, "XVENC:1");
        if (!q.chipInserted && (record[9] == '1' || record[40] == '1'))
            std::snprintf(mapacap, sizeof mapacap, "%s", kMapacapCredit);
    } else {
        // The old 25-character record.
        recordLength = kOldCaptureRecordSize;
        flagsLength = 8;
        const char* card = Context().CardData;
        std::memset(record, '0', kOldCaptureRecordSize);
        // The old record names the network by the card's first digit for '3' and '5'. Other cards
        // get the last two digits of the module number.
        if (card[0] == '3') std::memcpy(record, "03", 2);
        else if (card[0] == '5') std::memcpy(record, "02", 2);
        else PutNumber(record, 2, ModuleId() % 100);
        if (q.captureMode == 1) {
            if (IssuerPosition(kIssuerLastFourDigits) == '1') {
                char full[kCaptureRecordSize];
                std::memset(full, '0', sizeof full);
                PutCaptureLastFour(full);
                std::memcpy(record + 2, full + 9, 5);
            }
            if (RequiresPin(card)) record[7] = '1';
        }
        // The instalment columns are built in the newer layout and then moved: 15 to 8, 18-19 to
        // 11-12 and 20-23 to 13-16. The minimum is not carried over, since columns 9-10 hold a
        // fixed "01".
        char full[kCaptureRecordSize];
        std::memset(full, '0', sizeof full);
        PutCreditConfiguration(full, q);
        record[8] = full[15];
        std::memcpy(record + 9, "01", 2);
        std::memcpy(record + 11, full + 18, 2);
        std::memcpy(record + 13, full + 20, 4);
    }

    BinReply reply;
    BuildBinQueryReplyHead(reply, record, recordLength, flags, flagsLength);
    AddMerchantItem(reply);
    // Column 42 is read only after the interface version test, because the old record has 25
    // columns and column 42 was never written for it. An inserted private-label chip gets its item
    // whichever version the terminal uses.
    if (IssuerPosition(kIssuerPrivateLabel) == '1' && q.chipInserted) {
        AddAidItem(reply, "057");
    } else if (current && q.chipCapable && record[42] == '1') {
        if (q.type == 9) {
            AddAidItem(reply, "029");
        } else {
            // A new client gets two items here, "000" and "028", while an old client gets the
            // first alone.
            AddAidItem(reply, "000");
            if (!g_oldClient) AddAidItem(reply, "028");
        }
    }
    AddMerchantField6(reply);
    if (current) {
        reply.Typed('4', "90");
        AddTextItem(reply, '5', list);
        AddTextItem(reply, 'Q', mapacap);
    }
    reply.Send();
    return 1;
}

int MontaConsultaBinsDebito(char text[kRefusalTextSize], char code[3], const BinQueryRequest& q)
{
    const bool voucher = IssuerPosition(kIssuerVoucher) == '1';
    if (IssuerPosition(kIssuerDebit) == '1' && TerminalPosition(kTerminalDebitAllowed) == '0') {
        AuditError("MontaConsultaBinsDebito", "Debito nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    } else if (voucher && TerminalPosition(kTerminalVoucherAllowed) == '0') {
        AuditError("MontaConsultaBinsDebito", "Voucher nao habilitado");
        return RefuseRequest(text, code, kTextNotAllowed, kCodeRefused);
    }
    const bool current = Context().InterfaceVersion >= kCurrentInterfaceVersion;
    char record[kCaptureRecordSize];
    size_t recordLength = kCaptureRecordSize;
    char flags[10];
    std::memset(flags, '0', sizeof flags);
    flags[0] = TerminalPosition(kTerminalDebitAllowed);
    // A voucher issuer leaves the pre-dated and CDC flags at '0', which also keeps the "DATAPRE:"
    // entry out of the list further down.
    if (!voucher) {
        flags[1] = TerminalPosition(kTerminalPreDatedAllowed);
        flags[5] = flags[9] = TerminalPosition(kTerminalCdcAllowed);
    }
    flags[8] = TerminalPosition(kTerminalCancelAllowed);
    const ServiceRules& rules = ModuleServiceRules();
    // The lists have the room the build's rules give them (the buffers hold the largest).
    char list[kDebitListRoomMax + 1] = "";
    char mapacap[kDebitListRoomMax + 1] = "";
    // The rules' room is capped at the size of the buffers, and the added 1 is the terminator's
    // byte. A rule with a larger value can therefore not cause a write past them.
    const size_t listSize = std::min(rules.debitCaptureListRoom, kDebitListRoomMax) + 1;
    const size_t mapacapSize = std::min(rules.debitSecondListRoom, kDebitListRoomMax) + 1;
    char option[16] = "";
    if (!current) {
        FillDebitCaptureRecord(record, q);
        recordLength = kOldCaptureRecordSize;
        if (!voucher) flags[6] = TerminalPosition(kTerminalCdcAllowed);
    } else {
        if (!MontaServico1Debito0x300(record, q, text, code)) return 0;
        if (record[40] == '1' && IssuerPosition(kIssuerCvvIndicator) == '0') AppendSemicolonField(list, listSize, "CSEG:2");
        // With debit allowed the item starts as "90" and grows by what is enabled: cash back and
        // carnet payment together give "90;23;08". Without debit it stays empty and AddTextItem
        // sends nothing.
        if (flags[0] == '1') {
            std::snprintf(option, sizeof option, "90");
            if (IsDebitOption23Enabled()) AppendSemicolonField(option, sizeof option, "23");
            const CompanyTableEntry* e = Entry();
            if (e && e->acquirerConfig && e->acquirerConfig->carnetPayment == 1 &&
                e->acquirerConfig->carnetEstablishment[0])
                AppendSemicolonField(option, sizeof option, "08");
        }
        AppendSemicolonField(list, listSize, "TRAT:2");
        if (flags[1] == '1') {
            char earliest[9], latest[9], first[9];
            DebitDateLimits(Entry(), earliest, latest, first);
            char entry[24];
            std::snprintf(entry, sizeof entry, "DATAPRE:%s", earliest);
            AppendSemicolonField(list, listSize, entry);
        }
        if (!q.chipInserted && (record[9] == '1' || record[40] == '1'))
            std::snprintf(mapacap, mapacapSize, "%s", kMapacapDebit);
    }

    // Checks that can still refuse come before anything is built in the reply buffer.
    const bool chipItems = current && q.chipCapable;
    const CompanyTableEntry* e = Entry();
    // Asking for the chip would be useless without an AID to send, so the query is refused here.
    // Testing chipItems first also keeps column 42 from being read on an old record, where it was
    // never set.
    if (chipItems && record[42] == '1' && !(e && FindAidEntry(e, CurrentIssuer(), nullptr))) {
        AuditError("MontaConsultaBinsDebito", "Issuer sem AID definido");
        WriteOperatorMessage("Issuer sem AID definido");
        return RefuseRequest(text, code, "Issuer sem AID definido", kCodeRefused);
    }
    bool promptMarker = false;
    if (chipItems) {
        AppendChipInstructions(list, listSize);
        const char prompts = record[42] == '1' ? IssuerPosition(kIssuerDebitPromptsChip)
                                               : IssuerPosition(kIssuerDebitPrompts);
        // The instructions go to the terminal in one item of at most kReplyTextMax characters: a
        // prompt list that does not fit whole behind them and their ';' is left out (a cut one
        // would hand the terminal half a prompt entry), and so is its marker.
        char field[kInstructionsMax + 1];
        const size_t used = strnlen(list, listSize);
        // field's size counts its terminator, so its text has at most kReplyTextMax - used - 1
        // characters. With the ';' and the used characters before it, the total comes to
        // kReplyTextMax at most.
        const size_t fieldSize = used + 1 < kReplyTextMax ? std::min(sizeof field, kReplyTextMax - used) : 0;
        // The conditions run in order and the list is changed only by the last one, so any failure
        // leaves the instructions as they were. The size test is needed because
        // BuildCnfpPromptList counts its 8-character head as written whatever the room, so the
        // buffer must be larger than the head.
        if (IssuerPosition(kIssuerDebit) == '1' && prompts == '1' && MeetsIssuerMinimumAmount(Context().Amount) && e &&
            fieldSize > sizeof "CNFP001:" && BuildCnfpPromptList(*e, CurrentIssuer(), field, fieldSize) &&
            AppendSemicolonField(list, listSize, field)) {
            promptMarker = rules.debitPromptMarker != 0;
        }
    }

    BinReply reply;
    BuildBinQueryReplyHead(reply, record, recordLength, flags, sizeof flags);
    AddMerchantItem(reply);
    AddTextItem(reply, '4', option);
    if (chipItems && record[42] == '1') {
        AddAidItem(reply, "000");
        if (IsDebitOption23Enabled()) {
            const ModuleConfig& c = Config();
            const bool special = TerminalPosition(kTerminalCashBackSpecialBins) != '0' &&
                                 MatchesAnyPattern(Context().CardData, c.cashBackPatterns, c.cashBackPatternCount);
            // Cards on the configured cash-back list get "099" in place of "023", provided the
            // terminal has that list switched on.
            AddAidItem(reply, special ? "099" : "023");
        }
    }
    AddMerchantField6(reply);
    AddTextItem(reply, '5', list);
    AddTextItem(reply, 'Q', mapacap);
    if (promptMarker) reply.Typed('Q', kPromptMarker);
    reply.Send();
    return 1;
}

// ----- prompts and patterns -------------------------------------------------------------------------

int FindCardGroups(const CompanyTableEntry& entry, const char* issuer, char groups[4][3])
{
    // A group record starts with the two-character group and the two-character issuer it belongs
    // to. Matches are kept in table order and the search stops at four, the size of groups.
    int count = 0;
    if (!issuer || !entry.tables.groups) return 0;
    for (int i = 0; i < entry.tables.groupCount && count < 4; ++i) {
        const char* g = TableRecord(entry.tables.groups, kGroupRecordWidth, i);
        if (g[2] != issuer[0] || g[3] != issuer[1]) continue;
        groups[count][0] = g[0];
        groups[count][1] = g[1];
        groups[count][2] = '\0';
        ++count;
    }
    return count;
}

int FindGroupPrompts(const CompanyTableEntry& entry, const char group[2], int indexes[256])
{
    // Gives positions in the prompt table, not prompt numbers. They are valid only while the table
    // stays loaded unchanged. The search stops at 256, the size callers give their arrays.
    int count = 0;
    if (!entry.tables.prompts) return 0;
    for (int i = 0; i < entry.tables.promptCount && count < 256; ++i) {
        const char* p = TableRecord(entry.tables.prompts, kPromptRecordWidth, i);
        if (p[2] == group[0] && p[3] == group[1]) indexes[count++] = i;
    }
    return count;
}

int CountIssuerGroupPrompts(const CompanyTableEntry& entry, const char* issuer)
{
    char groups[4][3];
    const int groupCount = FindCardGroups(entry, issuer, groups);
    // Counts the prompts available in the issuer's groups, not how many a query would pick from
    // them.
    int total = 0;
    for (int g = 0; g < groupCount; ++g) {
        int indexes[256];
        total += FindGroupPrompts(entry, groups[g], indexes);
    }
    return total;
}

int ChooseGroupPrompts(const int* indexes, int count, int want, int* chosen)
{
    if (count <= 0 || want <= 0) return 0;
    if (count == 1) {
        chosen[0] = indexes[0];
        return 1;
    }
    if (want > count) want = count;
    // A partial shuffle on a copy: each draw takes one of the remaining entries and moves the last
    // remaining one into its place, so no prompt is chosen twice. From {3, 7, 9}, drawing place 0
    // gives 3 and leaves {9, 7}. count must not exceed 256, and chosen needs room for the smaller
    // of want and count.
    int pool[256];
    for (int i = 0; i < count; ++i) pool[i] = indexes[i];
    static unsigned seed = 0;
    // The lowest bit is forced on so the seed can't be 0, which here means "not seeded yet". The
    // seed is shared between calls without a lock of its own.
    if (seed == 0) seed = unsigned(std::time(nullptr)) | 1u;
    for (int k = 0; k < want; ++k) {
        const int left = count - k;
        const int pick = int(rand_r(&seed) % unsigned(left));
        chosen[k] = pool[pick];
        pool[pick] = pool[left - 1];
    }
    return want;
}

int BuildCnfpPromptList(const CompanyTableEntry& entry, const char* issuer, char* out, size_t size)
{
    if (!out || size == 0) return 0;
    out[0] = '\0';
    char groups[4][3];
    const int groupCount = FindCardGroups(entry, issuer, groups);
    size_t n = std::snprintf(out, size, "CNFP001:");
    for (int g = 0; g < groupCount; ++g) {
        int indexes[256], chosen[256];
        const int count = FindGroupPrompts(entry, groups[g], indexes);
        const int number = AtoiN(groups[g], 2);
        // The issuer record holds a two-digit count of prompts to ask for each group, at a
        // position worked out from the group number: group "03" is read at 56 + 6 = 62. A position
        // outside the record counts as 0 and the group adds no prompts.
        const int at = 56 + 2 * number;
        const int want = (at >= 0 && at + 2 <= kIssuerRecordWidth) ? AtoiN(issuer + at, 2) : 0;
        const int taken = ChooseGroupPrompts(indexes, count, want, chosen);
        for (int k = 0; k < taken; ++k) {
            const char* p = TableRecord(entry.tables.prompts, kPromptRecordWidth, chosen[k]);
            char label[17];
            std::memcpy(label, p + 4, 16);
            label[16] = '\0';
            TrimRight(label);
            unsigned promptSize = 0;
            // The prompt's size is two hexadecimal characters and is sent in decimal: "1E" goes
            // out as 30. A size of 0 discards the whole list, not just this prompt.
            char hex[3] = {p[20], p[21], '\0'};
            promptSize = unsigned(std::strtoul(hex, nullptr, 16));
            if (promptSize == 0) {
                out[0] = '\0';
                return 0;
            }
            // An entry for prompt "07" with label "PLACA" and size "0A" reads "[007,PLACA,10,xy]",
            // where x is column 23 and y column 22 of the record, in that swapped order.
            const int w = std::snprintf(out + n, size - n, "[%03d,%s,%02u,%c%c]", AtoiN(p, 2), label, promptSize,
                                        p[23], p[22]);
            // snprintf returns the length it wanted to write, so a value reaching the remaining
            // room means the entry was cut. The list is then emptied, because a half entry must
            // not reach the terminal.
            if (w < 0 || size_t(w) >= size - n) {
                out[0] = '\0';
                return 0;
            }
            n += size_t(w);
        }
    }
    // Eight characters are the bare "CNFP001:" head, meaning no group gave a prompt. The caller
    // then gets 0 and an empty text.
    if (n <= 8) {
        out[0] = '\0';
        return 0;
    }
    return 1;
}

int SplitPatternList(const char* list, char patterns[][kCashBackPatternSize], int max)
{
    int count = 0;
    const char* p = list ? list : "";
    while (*p && count < max) {
        const char* end = std::strchr(p, ';');
        const size_t n = end ? size_t(end - p) : std::strlen(p);
        // Empty entries and ones too long for a pattern are skipped without notice and take no
        // place: "4111;;50-59" gives two patterns. Reading stops once max patterns are stored, and
        // a null list gives none.
        if (n > 0 && n < kCashBackPatternSize) {
            std::memcpy(patterns[count], p, n);
            patterns[count][n] = '\0';
            ++count;
        }
        if (!end) break;
        p = end + 1;
    }
    return count;
}

int MatchesAnyPattern(const char* cardNumber, const char patterns[][kCashBackPatternSize], int count)
{
    if (!cardNumber) return 0;
    const size_t cardLength = strnlen(cardNumber, 40);
    for (int i = count - 1; i >= 0; --i) {
        const char* p = patterns[i];
        const size_t n = strnlen(p, kCashBackPatternSize - 1);
        if (n == 0) continue;
        const char* dash = static_cast<const char*>(std::memchr(p, '-', n));
        // A pattern without a dash is a prefix of the card number. With one it is a range with
        // both ends included.
        if (!dash) {
            if (cardLength >= n && std::memcmp(cardNumber, p, n) == 0) return 1;
            continue;
        }
        const size_t lowLength = size_t(dash - p), highLength = n - lowLength - 1;
        if (lowLength == 0 || highLength == 0 || cardLength < lowLength || cardLength < highLength) continue;
        // Each end is compared over its own number of digits, so the ends may differ in length.
        // For "50-5399", a card starting 5312 matches because "53" is not below "50" and "5312" is
        // not above "5399". Ranges with a missing end, or longer than the card number, were
        // skipped above.
        if (std::memcmp(cardNumber, p, lowLength) >= 0 && std::memcmp(cardNumber, dash + 1, highLength) <= 0) return 1;
    }
    return 0;
}

int IsDebitOption23Enabled()
{
    return TerminalPosition(kTerminalCashBackAllowed) != '0' && IssuerPosition(kIssuerCashBack) != '0';
}

int MeetsIssuerMinimumAmount(const char* amount)
{
    const char* issuer = CurrentIssuer();
    // The issuer's minimum is in whole currency units and the amount in cents, hence the factor
    // 100: "0050" requires at least 5000. Without an issuer the minimum is 0, and a missing amount
    // counts as 0.
    const long long minimum = issuer ? AtoiN(issuer + 54, 4) : 0;
    return (amount ? std::atoll(amount) : 0) >= minimum * 100 ? 1 : 0;
}

// ----- R11 of a refusal -------------------------------------------------------------------------------

uint16_t AppendRangeR11Field(uint8_t transactionCode, uint16_t replyLength)
{
    const TransactionContext& ctx = Context();
    // Adds the item to a reply that is already built, and only when the terminal sent chip data
    // and the chip decision is '2'. Otherwise the length comes back unchanged, so callers can use
    // the result as it is.
    if (!CurrentCardRange() || !ctx.ChipDataFromTerminal || ctx.ChipDecision != '2') return replyLength;
    if (replyLength < kPosHeaderSize || replyLength > kPosRequestMax) return replyLength;
    uint8_t* reply = Module().exchange.reply;
    const char* code = (transactionCode == 35 || transactionCode == 16) ? "54" : "Z3";
    const size_t n = BuildR11Field(reply + replyLength, kPosRequestMax - replyLength, nullptr, 0, code, '1',
                                   CurrentEstablishment(), CurrentIssuer());
    if (n == 0) return replyLength;
    const uint16_t length = uint16_t(replyLength + n);
    // The header already holds the length without this item, so it is stored again. The caller
    // must send the returned length, or the two would disagree.
    StoreLe16(reply + kPosVariableLengthOffset, uint16_t(length - kPosHeaderSize));
    return length;
}

// ----- the query ----------------------------------------------------------------------------------------

CORVANET_SERVICE(ObtemParamConsultaBins)
{
    TransactionContext& ctx = Context();
    BinQueryRequest q{};
    const char* value = nullptr;
    size_t n = 0;
    // At most nine digits are accepted so that the value always fits an int. A missing, zero or
    // non-numeric value leaves the terminal marked as unable to use chips.
    if (FindRequestValue("EMV:", kPosHeaderSize, &value, &n) && n > 0 && n < 10 && IsDigits(value, n) &&
        AtoiN(value, n) > 0)
        q.chipCapable = true;
    const bool hasVersion = FindRequestValue("VRSCLI:", kPosHeaderSize, &value, &n);
    if (!TakeClientFlags()) return RefuseRequest(text, code, kTextMinimumVersion, kCodeMalformed);
    if (Module().traceFlag && !g_currentClient)
        WriteAuditText('\0', "Interface Cliente L0500 nao habilitada...", kAuditId, "ObtemParamConsultaBins", __FILE__,
                       __LINE__);
    ctx.TrnCode = 21;

    RequestCursor fields(request, length);
    const char* f = fields.Next(&n);
    // The two-character forms "10" and "11" are reduced to '0' and '1'. In other cases the first
    // character is the kind, and an empty field gives a zero byte, which matches none of the named
    // kinds in the choice of reply below.
    if (n == 2 && std::memcmp(f, "10", 2) == 0) q.kind = '0';
    else if (n == 2 && std::memcmp(f, "11", 2) == 0) q.kind = '1';
    else q.kind = n ? f[0] : '\0';
    f = fields.Next(&n);
    if (!ParseCardTracks(f, fields.Room(f))) return RefuseRequest(text, code, kTextInvalidCard, kCodeMalformed);
    // ParseCardTracks has just filled the card data, and a '=' in it shows that it came from a
    // track or chip. Mode 1 is that case and mode 2 is a keyed number, a distinction the rest of
    // the query depends on.
    q.captureMode = std::strchr(ctx.CardData, '=') ? 1 : 2;
    ctx.CaptureKind = uint8_t(q.captureMode);
    if (q.captureMode == 1 && !hasVersion) return RefuseRequest(text, code, kTextMinimumVersion, kCodeMalformed);
    const char* expiry = fields.Next(&n);
    const size_t expiryLength = n;
    if (expiryLength > 0) {
        if (expiryLength != 4) return RefuseRequest(text, code, kTextInvalidDate, "V6");
        // The field arrives as MMYY and the context keeps YYMM, the order in which track data
        // holds it: "1227" becomes "2712". The month is checked further down, once the issuer is
        // known.
        ctx.Expiry[0] = expiry[2];
        ctx.Expiry[1] = expiry[3];
        ctx.Expiry[2] = expiry[0];
        ctx.Expiry[3] = expiry[1];
        ctx.Expiry[4] = '\0';
    }
    f = fields.Next(&n);
    std::snprintf(ctx.Amount, sizeof ctx.Amount, "%.*s", int(n < 12 ? n : 12), f);
    // A keyed card ends its fields with the amount. For the others the AID, an unread field, the
    // entry mode and the fall-back mark follow, and must be taken in this order because the cursor
    // only moves forward.
    if (q.captureMode == 1) {
        const char* aid = fields.Next(&n);
        const size_t aidLength = n;
        fields.Next(&n);  // not read
        f = fields.Next(&n);
        q.chipInserted = n == 1 && f[0] == '3';
        const char* fallback = fields.Next(&n);
        q.fallback = n ? fallback[0] : '\0';
        if (q.chipInserted) {
            if (aidLength == 0) return RefuseRequest(text, code, "AID chip zerado", kCodeRefused);
            int index = -1;
            if (!FindAidByValue(CurrentEstablishment(), aid, aidLength, &index))
                return RefuseRequest(text, code, "AID chip invalido", kCodeRefused);
            ctx.ChipAidRef = fields.Position(aid);
        }
    }

    // The range leads to the issuer, and both must be set before anything below, since the
    // IssuerPosition tests and the reply builders work on the current issuer.
    const char* range = q.kind == '7' ? FindRangeEntry(ctx.CardData) : FindCardRange(q.kind, ctx.CardData);
    if (!range) return RefuseRequest(text, code, kTextNetworkNotEnabled, kCodeRefused);
    SetCurrentCardRange(range);
    const char issuerCode[3] = {range[kRangeIssuerOffset], range[kRangeIssuerOffset + 1], '\0'};
    SetCurrentIssuer(FindIssuerEntry(issuerCode));
    if (!CurrentIssuer()) return RefuseRequest(text, code, kTextInvalidTransaction, kCodeRefused);

    if (expiryLength > 0) {
        // Only the month is checked for digits here. One that is not numeric counts as 0 and is
        // refused by the range test.
        const int month = IsDigits(expiry, 2) ? AtoiN(expiry, 2) : 0;
        if (month < 1 || month > 12) return RefuseRequest(text, code, kTextInvalidDate, "V6");
        if (q.captureMode == 2 && IssuerPosition(kIssuerKeyedAllowed) != '1')
            return RefuseRequest(text, code, kTextTrnNotEnabled, kCodeRefused);
        if (IssuerPosition(kIssuerCheckExpiry) == '1' && !CheckCardExpiry(ctx.Expiry))
            return RefuseRequest(text, code, ModuleServiceRules().expiredCardText, "V6");
    } else if (q.captureMode == 1 && IssuerPosition(kIssuerCheckExpiry) == '1') {
        const char* eq = std::strchr(ctx.CardData, '=');
        // Without a typed expiry, the four characters after the '=' are used, already in YYMM
        // order. If fewer than four follow, the expiry is not checked.
        if (eq && strnlen(eq + 1, 4) == 4) {
            char yymm[5];
            std::memcpy(yymm, eq + 1, 4);
            yymm[4] = '\0';
            if (!CheckCardExpiry(yymm)) return RefuseRequest(text, code, ModuleServiceRules().expiredCardText, "V6");
        }
    }

    if (FindRequestValue("TRN:", kPosHeaderSize, &value, &n) && n > 0 && n < 10 && IsDigits(value, n))
        q.type = AtoiN(value, n);
    if (CompanyTableEntry* e = CurrentEstablishment()) VerificaConfigLocal(*e, NowSeconds());
    // Track checks make sense only for a swiped card. An inserted chip and a keyed number skip
    // them.
    if (q.captureMode == 1 && !q.chipInserted && !CheckTrackParameters(text, code)) return 0;

    int rc;
    // Kinds '0' and '4' get the credit reply and '7' the fuel one. Any other kind, including an
    // empty field, goes to debit.
    if (q.kind == '0' || q.kind == '4') rc = MontaConsultaBinsCredito(text, code, q);
    else if (q.kind == '7') rc = MontaConsultaBinsCombustivel(request, length, text, code, q.type);
    else rc = MontaConsultaBinsDebito(text, code, q);
    // The internal code is set only after a reply was sent. On a refusal the caller's value is
    // left as it was.
    if (rc && internalCode) *internalCode = 21;
    return rc;
}
