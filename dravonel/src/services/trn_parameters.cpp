// trn_parameters.cpp - the request parameter services of the bank module (see
// trn_parameters.h).
#include "trn_parameters.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "aux_routines.h"
#include "audit.h"
#include "context.h"
#include "emv_parameter_files.h"
#include "transaction_log.h"
#include "utilities.h"
#include "../messages/field_builders.h"
#include "nv_memory.h"
#include "chip_results.h"
#include "trn_requests.h"

namespace {

const char kSource[] = "tvodravo";

RequestContext& Ctx() { return Bank().context; }
uint8_t* Rec() { return Bank().requestLog.main; }
uint8_t* Comp() { return Bank().requestLog.complement; }

// "Erro!! --> tvodravo : <line>" on the debug output and in the audit trail (kind 65); 10.
uint16_t Inconsistent(const char* function, int line)
{
    // The line is the one of the check that refused, so two refusals in the same service stay
    // distinguishable in the audit trail. Text beyond 63 characters is cut.
    char trace[64];
    std::snprintf(trace, sizeof trace, "Erro!! --> %s : %d", kSource, line);
    DebugPrint("%s", trace);
    WriteAuditData(65, trace, uint16_t(std::strlen(trace)), kSource, function, __FILE__, line);
    return kParamInconsistent;
}
// A macro, because __func__ and __LINE__ must expand in the calling service; inside a helper
// function they would name the helper.
#define INCONSISTENT() Inconsistent(__func__, __LINE__)

// Copies the value into out (width characters and a terminator); a longer value is refused with
// tooLong.
uint16_t Keep(std::string_view value, char* out, size_t width, uint16_t tooLong = kParamTooLong)
{
    // A value of exactly width characters passes, so out needs width + 1 bytes. On refusal out is
    // left as it was.
    if (value.size() > width) return tooLong;
    std::memcpy(out, value.data(), value.size());
    out[value.size()] = 0;
    return 0;
}

bool IsDigits(std::string_view text)
{
    // An empty text counts as no digits, which lets callers treat a missing value and a malformed
    // one alike.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

long long Number(std::string_view text)
{
    // A string_view has no terminator of its own, so atoll could run on into the next characters;
    // the copy ends the text first. An empty text gives 0 and characters after the 31st are
    // dropped.
    char copy[32];
    const size_t n = text.size() < sizeof copy - 1 ? text.size() : sizeof copy - 1;
    std::memcpy(copy, text.data(), n);
    copy[n] = 0;
    return std::atoll(copy);
}

// The amount (take up to 12): empty or not above 0 gives 22.
uint16_t TakeAmount(ValueCursor& v)
{
    RequestContext& c = Ctx();
    const uint16_t r = Keep(v.Next(), c.amount, 12);
    if (r) return r;
    if (!c.amount[0] || std::atoll(c.amount) <= 0) return kParamAmount;
    return 0;
}

// Card data: the track 2 (a leading ';' skipped), optionally 0x04 and the track 1. The track 2
// is cleaned up to '?' and must hold minTrack to 40 characters; the track 1 at most 100; the
// expiry is the 4 characters after the track's first '='.
uint16_t TakeCardData(ValueCursor& v, const char* function, size_t minTrack = 0)
{
    RequestContext& c = Ctx();
    std::string_view value = v.Next();
    if (!value.empty() && value[0] == ';') value.remove_prefix(1);
    // The 0x04 is looked for before the cut at '?', so the end sentinel of track 2 does not hide
    // the track 1 that follows it.
    const size_t split = value.find('\x04');
    std::string_view track2 = value.substr(0, split);
    const size_t stop = track2.find('?');
    if (stop != std::string_view::npos) track2 = track2.substr(0, stop);
    // The line recorded is the one here, while function names the service that asked. A track that
    // fills cardData exactly is accepted and then has no terminator, which is why later readers
    // bound it with strnlen.
    if (track2.size() > sizeof c.cardData || track2.size() < minTrack) return Inconsistent(function, __LINE__);
    std::memset(c.cardData, 0, sizeof c.cardData);
    std::memcpy(c.cardData, track2.data(), track2.size());
    c.track1[0] = 0;
    if (split != std::string_view::npos) {
        const uint16_t r = Keep(value.substr(split + 1), c.track1, sizeof c.track1 - 1);
        if (r) return r;
    }
    c.expiry[0] = 0;
    const size_t eq = track2.find('=');
    // eq + 5 is the '=' and four characters. In "1234=2512" the '=' is at 4 and the size is 9, so
    // the expiry becomes "2512"; one character fewer leaves it empty.
    if (eq != std::string_view::npos && track2.size() >= eq + 5) {
        std::memcpy(c.expiry, track2.data() + eq + 1, 4);
        c.expiry[4] = 0;
    }
    return 0;
}

void ExpiryFromTrack()
{
    // Takes the expiry again from the stored track, for services that cleared it or want it set
    // once their other values are accepted. A track without a full expiry leaves it empty.
    RequestContext& c = Ctx();
    const std::string_view track(c.cardData, strnlen(c.cardData, sizeof c.cardData));
    const size_t eq = track.find('=');
    c.expiry[0] = 0;
    if (eq != std::string_view::npos && track.size() >= eq + 5) {
        std::memcpy(c.expiry, track.data() + eq + 1, 4);
        c.expiry[4] = 0;
    }
}

// The PIN block: "TDES:" and 16 hexadecimal characters, or the 16 alone; at most 38 characters.
// A chip transaction of entry mode "059" keeps none.
uint16_t TakePinBlock(ValueCursor& v)
{
    RequestContext& c = Ctx();
    // The value is consumed before the chip test, so the cursor stays in step even when the block
    // is not kept.
    std::string_view value = v.Next();
    c.pinBlock[0] = 0;
    if (c.chipFlag == 1 && std::strncmp(c.chipEntryMode, "059", 3) == 0) return 0;
    if (value.size() > 38) return kParamTooLong;
    if (value.size() >= 5 && strncasecmp(value.data(), "TDES:", 5) == 0) value.remove_prefix(5);
    // What follows the first 16 characters is dropped, and a shorter block is kept as it is;
    // neither the length nor the hexadecimal digits are checked here.
    const size_t n = value.size() < 16 ? value.size() : 16;
    std::memcpy(c.pinBlock, value.data(), n);
    c.pinBlock[n] = 0;
    return 0;
}

// The "SADQ:" items 0 to 8 at their widths; a value of 4 characters or fewer is ignored.
void TakeSadq(const ValueCursor& v)
{
    std::string_view value;
    // Searched by tag from the start of the request, so the positional cursor does not move and
    // the call may come before any Next().
    if (!v.Tagged("SADQ:", 0, &value) || value.size() <= 4) return;
    RequestContext& c = Ctx();
    // Each target needs width + 1 bytes, because the terminator is written at out[width].
    struct Item {
        char* out;
        size_t width;
        bool number;
    } const items[9] = {{c.sadq1, 22, false}, {c.sadq2, 40, false}, {c.sadq3, 13, false},
                        {c.sadq4, 2, false},  {c.sadq5, 3, false},  {c.sadq6, 8, true},
                        {c.sadq7, 4, true},   {c.sadq8, 14, true},  {c.sadq9, 11, true}};
    // An item is two digits of number, two of length, then the data. "050212" is item 5 with the
    // two characters "12", so sadq6 becomes "00000012". Anything that does not start with four
    // digits ends the list, and a repeated item replaces the earlier one.
    while (value.size() >= 4 && IsDigits(value.substr(0, 4))) {
        const int number = int(Number(value.substr(0, 2)));
        const size_t length = size_t(Number(value.substr(2, 2)));
        // A length that runs past the value ends the reading; the items already stored stay.
        if (value.size() < 4 + length) break;
        const std::string_view data = value.substr(4, length);
        value.remove_prefix(4 + length);
        // The item has already been removed from the value, so an unknown number is skipped and
        // the next item is still found.
        if (number > 8) continue;
        const Item& item = items[number];
        const size_t n = data.size() < item.width ? data.size() : item.width;
        if (item.number) {
            // Right-aligned, zero-filled; a longer text keeps its last characters.
            std::memset(item.out, '0', item.width);
            // With width 4, "12345" keeps "2345" and "12" becomes "0012".
            std::memcpy(item.out + item.width - n, data.data() + data.size() - n, n);
        } else {
            std::memset(item.out, ' ', item.width);
            std::memcpy(item.out, data.data(), n);
        }
        item.out[item.width] = 0;
    }
}

// The signature line: unless a chip transaction (other than "801") or a PIN block, a third
// service-code digit other than 0, 5, 6, 7 sets the record's signature flag.
void SignatureFlag()
{
    const RequestContext& c = Ctx();
    // Reads the record's chip flag and the context's PIN block, so a service that takes a PIN must
    // do so before this call.
    if ((Rec()[kLogChipFlag] && std::strncmp(c.chipEntryMode, "801", 3) != 0) || c.pinBlock[0]) return;
    const std::string_view track(c.cardData, strnlen(c.cardData, sizeof c.cardData));
    const size_t eq = track.find('=');
    // After the '=' come four characters of expiry and three of service code, so the wanted digit
    // is at eq + 7. In "=2512101" it is the last '1', which sets the flag. A shorter track leaves
    // the flag untouched.
    if (eq == std::string_view::npos || track.size() < eq + 8) return;
    const char digit = track[eq + 7];
    if (digit != '0' && digit != '5' && digit != '6' && digit != '7') Rec()[kLogSignatureLine] = 1;
}

void BrandCode(int kind)
{
    // Kind 2 comes from the debit, post-dated and balance services, kind 1 from credit and
    // pre-authorisation. When no code is found the record's three bytes stay as they were.
    char card[20];
    PanFromTrack2(Ctx().cardData, card);
    uint8_t record[3];
    if (brand_code_record(kind, card, record)) std::memcpy(Rec() + kLogTerminalNumber, record, 3);
    std::memset(card, 0, sizeof card);
}

bool CardHasFlag(char flag)
{
    // A missing table (-1) and no matching range (0) both read as false. A flag check therefore
    // does not report a missing table; BinEntry does that.
    return FindBinByFlag(Bank().currentCompany, Ctx().cardData, flag, nullptr) > 0;
}

// The card's BIN entry of the type: its group code and the group's text; 23 without one, 29
// when the company has no BIN table at all.
uint16_t BinEntry(char type)
{
    RequestContext& c = Ctx();
    const CompanyTableEntry* company = Bank().currentCompany;
    // Without an output buffer the call just tests for a range: 1, 0, or -1 when no table is
    // loaded.
    const int found = FindBinByType(company, c.cardData, type, nullptr);
    if (found < 0) return kParamNoTable;
    if (found == 0) return kParamNotAllowed;
    // Static, hence shared between calls and dependent on the module mutex. The lookup first
    // writes brand, type and flag as a five-byte key, then copies matching product entries over
    // it. Bytes 0 to 2 and 4 are read in either case, so a product entry must keep the layout of
    // that key.
    static char entries[5 + kBrandEntriesMax * sizeof(BrandProductEntry)];
    FindBinByType(company, c.cardData, type, entries);
    std::memcpy(c.binGroup, entries, 3);
    c.binGroup[3] = 0;
    c.binFlag = entries[4];
    std::memcpy(Comp() + kCompProductCode, c.binGroup, 3);
    char name[31];
    if (FindBrandName(company, c.binGroup, name)) {
        // The name field is 18 bytes: a shorter name is zero-filled, a longer one is cut and has
        // no terminator.
        std::memset(Comp() + kCompProductName, 0, 18);
        std::memcpy(Comp() + kCompProductName, name, strnlen(name, 18));
    }
    return 0;
}

void SetProcessingCode(const char* code)
{
    std::snprintf(Ctx().processingCode, sizeof Ctx().processingCode, "%s", code);
}


// Modulo-11 check digit over the digits, weights 2, 3, ... from the right up to maxWeight
// (then 2 again).
int CheckDigit(std::string_view digits, int maxWeight)
{
    // For "123" the sum is 3*2 + 2*3 + 1*4 = 16; 16 % 11 is 5 and the digit is 6. A rest of 0 or 1
    // gives 0, as 11 and 10 are not single digits.
    int sum = 0;
    int weight = 2;
    for (size_t i = digits.size(); i-- > 0;) {
        sum += (digits[i] - '0') * weight;
        weight = weight == maxWeight ? 2 : weight + 1;
    }
    const int rest = sum % 11;
    return rest < 2 ? 0 : 11 - rest;
}

bool DigitsValid(std::string_view digits, size_t length, int maxWeight)
{
    // Must come first: the substr calls and digit subtractions below rely on the exact length and
    // on digits alone.
    if (digits.size() != length || !IsDigits(digits)) return false;
    // The second check digit is computed over the first one too, hence length - 1.
    return CheckDigit(digits.substr(0, length - 2), maxWeight) == digits[length - 2] - '0' &&
           CheckDigit(digits.substr(0, length - 1), maxWeight) == digits[length - 1] - '0';
}

}  // namespace

// ----- the cursor --------------------------------------------------------------------------------

ValueCursor::ValueCursor(const uint8_t* request, size_t size)
    : request_(request), size_(size), pos_(kReqHeaderSize), end_(kReqHeaderSize)
{
    // With size_ at 0 and pos_ equal to end_, Next() gives empty values and Tagged() finds
    // nothing, so the services refuse such a request through their own checks.
    if (!request || size < kReqHeaderSize) {
        size_ = 0;
        return;
    }
    // The length is two bytes, low byte first: 0x2C 0x01 is 300, which puts the end at 30 + 300 =
    // 330. A length larger than the buffer is clipped to it.
    const size_t end = kReqHeaderSize + (size_t(request[kReqVariableLength]) | size_t(request[kReqVariableLength + 1]) << 8);
    end_ = end < size ? end : size;
}

std::string_view ValueCursor::Next()
{
    // An empty value still points at a text, so that copies of it stay well-defined.
    if (pos_ >= end_) return std::string_view("", 0);
    const char* start = reinterpret_cast<const char*>(request_) + pos_;
    const size_t n = strnlen(start, end_ - pos_);
    // Steps over the terminator when there is one; a value cut by the end leaves pos_ exactly at
    // end_. Two terminators in a row yield an empty value, which keeps the positions of later
    // ones.
    pos_ += n < end_ - pos_ ? n + 1 : n;
    return {start, n};
}

bool ValueCursor::Tagged(const char* tag, size_t offset, std::string_view* value) const
{
    if (!size_) return false;
    // The search is limited by end_, not by the buffer size, so bytes after the variable part are
    // not taken for a field.
    const char* found = FindRequestField(request_, end_, tag, offset);
    if (!found) return false;
    const size_t at = size_t(found - reinterpret_cast<const char*>(request_));
    *value = {found, at < end_ ? strnlen(found, end_ - at) : 0};
    return true;
}

ChequeQueryData& ChequeQuery()
{
    // Lays the structure over the module's byte buffer. All its members are char arrays or chars,
    // so it has no alignment needs; the static_assert in the header limits its size.
    return *reinterpret_cast<ChequeQueryData*>(Bank().chequeQuery);
}

void today_ddmmyyyy(char out[9])
{
    struct tm t;
    local_time_now(&t);
    char text[32];
    // tm_mon counts from 0 and tm_year from 1900. The remainders hold each part to its width, so
    // the text is eight characters.
    std::snprintf(text, sizeof text, "%02d%02d%04d", t.tm_mday % 100, (t.tm_mon + 1) % 100, (t.tm_year + 1900) % 10000);
    std::snprintf(out, 9, "%.8s", text);
}

// Ten digits at most are weighted for a CPF, so weights 2 to 11 do not repeat. For a CNPJ they
// restart at 2 after 9.
bool cpf_is_valid(std::string_view digits) { return DigitsValid(digits, 11, 11); }
bool cnpj_is_valid(std::string_view digits) { return DigitsValid(digits, 14, 9); }

// ----- the dispatcher ----------------------------------------------------------------------------

uint16_t GetTrnParameters(const uint8_t* request, size_t size, uint8_t* outCode)
{
    BankModule& b = Bank();
    RequestContext& c = Ctx();
    // Must precede read_chip_results and the services, which fill the context; a later clear would
    // lose the chip fields, and none would leave values of the previous request.
    std::memset(&c, 0, sizeof c);
    // A request too short to hold a code gives 0, which the switch refuses as a kind not handled.
    const uint8_t code = request && size > kReqTrnCode ? request[kReqTrnCode] : 0;
    c.trnCode = code;
    *outCode = code;
    CompanyTableEntry* company = b.currentCompany;
    if (company && !EmvFileExists(company)) GenerateEmvFiles(company);

    ValueCursor values(request, size);
    read_chip_results(request, size);

    uint16_t result;
    switch (code) {
    case 18: result = ObtemParametrosPreAutorizacao(values, outCode); break;
    case 32:
    case 36:
    case 37:
    case 38: result = ObtemParametrosDebito(values, outCode); break;
    case 34: result = ObtemParametrosDebitoPre(values); break;
    case 35:
    case 54:
    case 55:
    case 58: result = ObtemParametrosCancDebitoCredito(values); break;
    case 41: result = ObtemParametrosSaldoDebito(values); break;
    case 48:
    case 56: result = ObtemParametrosCredito(values, outCode); break;
    // This return and the default one skip the lines after the switch, so the record's transaction
    // code is not written.
    case 50: return kParamNotAllowed;
    case 112: result = ObtemDadosConsultaCheque(values); break;
    default: return kParamKindNotHandled;
    }
    // The record takes the code chosen by the service even when result is an error; a code 56 paid
    // at once is recorded as 48. For code 18 *outCode is just the build's template (54 or 56), so
    // it must not reach the record.
    if (code != 18) Rec()[kLogTrnCode] = *outCode;
    // Decision "00" or "01" overrides the record's code just written, while "02" leaves it. It
    // applies to code 18 as well, and *outCode and result stay unchanged.
    if (c.chipFlag == 1 && c.chipDecision[0] && IsDigits(std::string_view(c.chipDecision, strnlen(c.chipDecision, 2)))) {
        const int decision = std::atoi(c.chipDecision);
        if (decision == 0 || decision == 1) Rec()[kLogTrnCode] = kTrnChipRefused;
    }
    return result;
}

// ----- the services ------------------------------------------------------------------------------

uint16_t ObtemParametrosDebito(ValueCursor& v, uint8_t* outCode)
{
    RequestContext& c = Ctx();
    const uint8_t code = c.trnCode;
    TakeSadq(v);
    uint16_t r = TakeAmount(v);
    // The card must be stored before BinEntry, which looks it up in the BIN table. The PIN block
    // is the next positional value, as BinEntry does not move the cursor.
    if (!r) r = TakeCardData(v, __func__);
    if (!r) r = BinEntry('D');
    if (!r) r = TakePinBlock(v);
    if (r) return r;
    SetProcessingCode("002000");
    if (code == 37) {
        SetProcessingCode("002899");
        std::string_view kind;
        // Searched from the cursor on, so the tag must lie after the values already read. The
        // installment count is still taken by position.
        if (!v.Tagged("TCARTAO:4", v.Offset(), &kind)) return kParamKindNotHandled;
        r = Keep(v.Next(), c.installments, 2, kParamInconsistent);
        if (r || std::atoi(c.installments) <= 0) return INCONSISTENT();
    } else if (code == 36 || code == 38) {
        r = Keep(v.Next(), c.installmentPlan, sizeof c.installmentPlan - 1);
        if (r) return r;
        if (!c.installmentPlan[0]) return INCONSISTENT();
        SetProcessingCode(code == 36 ? "002800" : "002890");
        std::string_view date;
        // Optional: without the tag the first installment date stays empty from the clearing of
        // the context.
        if (v.Tagged("DTPARC1:", 0, &date)) {
            const size_t n = date.size() < 8 ? date.size() : 8;
            std::memcpy(c.firstInstallmentDate, date.data(), n);
            c.firstInstallmentDate[n] = 0;
        }
    }
    c.entryMode = '1';
    std::string_view fuel;
    // A missing tag or "0" continues as an ordinary debit, "1" is a fuel sale, and other values
    // are refused.
    if (v.Tagged("FUELCTRL:", 0, &fuel)) {
        if (fuel == "1") {
            if (code != 32 || !CardHasFlag('B')) return kParamNotAllowed;
            SetProcessingCode("932000");
            // Not null here: BinEntry has already succeeded, which needs a company with a BIN
            // table.
            CompanyTableEntry* company = Bank().currentCompany;
            FuelProductTable table{company->fuelCount, static_cast<FuelProduct*>(company->fuelEntries)};
            char companyCode[9] = {};
            std::memcpy(companyCode, company->companyCode, 8);
            const int loaded = LoadFuelProductTable(companyCode, &table);
            // Stored back before the result is tested, so the company entry holds whatever the
            // loader left in the table. On the next sale a loaded table is found at once.
            company->fuelCount = table.count;
            company->fuelEntries = table.entries;
            if (!loaded || !debit_fuel_answers(v.Request(), v.Size(), &table, &c)) return kParamNotAllowed;
            // A fuel sale ends here, without the signature flag and the brand code of an ordinary
            // debit.
            return 0;
        }
        if (fuel != "0") return kParamNotAllowed;
    }
    // Flag 'A' cards pass with code 32 alone, and their expiry is withheld from the context.
    if (CardHasFlag('A')) {
        if (code != 32 || std::atoi(c.installments) > 1) return kParamNotAllowed;
        SetProcessingCode("912000");
        c.expiry[0] = 0;
    }
    // A flag 'B' card gets through the fuel branch above or not at all.
    if (CardHasFlag('B')) return kParamNotAllowed;
    if (std::strcmp(c.processingCode, "002000") == 0) SignatureFlag();
    BrandCode(2);
    (void)outCode;
    return 0;
}

uint16_t ObtemParametrosDebitoPre(ValueCursor& v)
{
    RequestContext& c = Ctx();
    TakeSadq(v);
    uint16_t r = TakeAmount(v);
    if (r) return r;
    r = Keep(v.Next(), c.postDatedDate, 8);
    if (r) return r;
    // Just the presence of the date is checked here, not whether it is a valid day.
    if (!c.postDatedDate[0]) return kParamDate;
    r = TakeCardData(v, __func__);
    if (r) return r;
    if (CardHasFlag('B')) return kParamNotAllowed;
    r = TakePinBlock(v);
    if (r) return r;
    ExpiryFromTrack();
    SetProcessingCode("002900");
    c.entryMode = '1';
    BrandCode(2);
    return BinEntry('D');
}

uint16_t ObtemParametrosSaldoDebito(ValueCursor& v)
{
    RequestContext& c = Ctx();
    // The PIN block is read while the chip flag still stands, because TakePinBlock uses it to drop
    // the block of entry mode "059".
    uint16_t r = TakeCardData(v, __func__);
    if (!r) r = TakePinBlock(v);
    if (r) return r;
    SetProcessingCode("922000");
    c.entryMode = '1';
    // A balance query never travels as a chip transaction.
    c.chipFlag = 0;
    Rec()[kLogChipFlag] = 0;
    BrandCode(2);
    return BinEntry('D');
}

namespace {

uint16_t CreditEnding()
{
    // Called once the card and the PIN block, if the service reads one, are in the context, since
    // the signature flag depends on both. A BIN failure is thus reported after the record was
    // partly filled.
    SignatureFlag();
    BrandCode(1);
    return BinEntry('C');
}

}  // namespace

uint16_t ObtemParametrosCredito(ValueCursor& v, uint8_t* outCode)
{
    RequestContext& c = Ctx();
    TakeSadq(v);
    if (c.trnCode == 48) {
        std::strcpy(c.installments, "01");
        SetProcessingCode("003000");
        c.entryMode = '1';
        uint16_t r = TakeAmount(v);
        if (!r) r = TakeCardData(v, __func__);
        if (r) return r;
        // Flag 'L' is refused for code 48, whereas code 56 accepts it below with its own
        // processing code.
        if (CardHasFlag('L')) return kParamNotAllowed;
        return CreditEnding();
    }
    // Code 56: credit in installments.
    const std::string_view entry = v.Next();
    if (entry.size() != 1 || (entry[0] != '1' && entry[0] != '2')) return INCONSISTENT();
    if (entry[0] == '2') return kParamNotAllowed;
    c.entryMode = '1';
    const std::string_view plan = v.Next();
    // An empty plan is stored as 0 and is refused later, but only if there is more than one
    // installment.
    c.creditPlan = plan.empty() ? 0 : plan[0];
    uint16_t r = TakeCardData(v, __func__);
    if (!r) r = TakeAmount(v);
    if (r) return r;
    const std::string_view count = v.Next();
    if (count.empty() || count.size() > 2 || !IsDigits(count)) return INCONSISTENT();
    const long long installments = Number(count);
    // A count of "0" or "00" is kept as "01" and then treated as a single payment, since the test
    // below uses the number read.
    std::snprintf(c.installments, sizeof c.installments, "%02u", unsigned(installments > 0 ? installments : 1));
    // Four values are skipped to bring the cursor to the PIN block; dropping one would shift every
    // later read.
    for (int i = 0; i < 4; ++i) v.Next();
    ExpiryFromTrack();
    // Count "3" with plan '2' gives "03", processing code 003100 and code 48; with plan '1' it
    // gives 003800 and code 56.
    if (installments > 1) {
        switch (c.creditPlan) {
        case '1':
        case '3':
            SetProcessingCode("003800");
            *outCode = 56;
            break;
        case '2':
        case '4':
            SetProcessingCode("003100");
            *outCode = 48;
            break;
        default: return INCONSISTENT();
        }
    } else {
        SetProcessingCode("003000");
        *outCode = 48;
    }
    r = TakePinBlock(v);
    if (r) return r;
    if (CardHasFlag('L')) {
        SetProcessingCode("903000");
        c.expiry[0] = 0;
    }
    return CreditEnding();
}

uint16_t ObtemParametrosPreAutorizacao(ValueCursor& v, uint8_t* outCode)
{
    RequestContext& c = Ctx();
    const std::string_view kind = v.Next();
    if (kind.size() != 1) return INCONSISTENT();
    SetProcessingCode("003000");
    std::strcpy(c.installments, "01");
    c.entryMode = '1';
    uint16_t r = TakeCardData(v, __func__, 20);
    if (r) return r;
    v.Next();
    // The expiry stays empty through the checks and is set again by ExpiryFromTrack once they have
    // passed.
    c.expiry[0] = 0;
    r = TakeAmount(v);
    if (!r) r = TakePinBlock(v);
    if (r) return r;
    const char k = kind[0];
    if (k < '0' || k > '9') return INCONSISTENT();
    // Written before the next test, so kinds '1' and '5' to '9' leave their number in the
    // complement although they are refused.
    Comp()[kCompPreAuthOperation] = uint8_t(k - '0');
    if (k == '1' || k > '4') return INCONSISTENT();
    *outCode = (k == '0' || k == '3') ? 56 : 54;
    // Kinds '2', '3' and '4' refer to an earlier pre-authorisation and must match it in the log;
    // kind '0' starts a new one and has none.
    if (k != '0') {
        char date[9];
        char authorisation[7];
        char nsu[9];
        r = Keep(v.Next(), date, 8);
        if (!r) r = Keep(v.Next(), authorisation, 6);
        if (!r) r = Keep(v.Next(), nsu, 8);
        if (r) return r;
        v.Next();
        if (!date[0]) today_ddmmyyyy(date);
        // The first four characters, ddmm, are needed for originalDate.
        if (std::strlen(date) < 4) return INCONSISTENT();
        if (k == '2' || k == '4') {
            std::snprintf(c.originalNsu, sizeof c.originalNsu, "%s", nsu);
            std::snprintf(c.originalDate, sizeof c.originalDate, "%.4s", date);
        }
        char nsu9[24];
        // The log search takes nine digits: "1234" becomes "000001234".
        std::snprintf(nsu9, sizeof nsu9, "%09lld", std::atoll(nsu) % 1000000000LL);
        const CompanyTableEntry* company = Bank().currentCompany;
        char companyCode[9] = {};
        if (company) std::memcpy(companyCode, company->companyCode, 8);
        uint8_t main[kBankMainRecordSize];
        uint8_t complement[kBankComplementSize];
        bool same = false;
        int cause = 0;
        const LogFind find =
            company ? FindLoggedTransaction(companyCode, main, complement, nsu9, date, &cause) : LogFind::NotFound;
        // An unreadable log gets its own result, apart from a transaction that is not there. This
        // path returns early, so it has to wipe the record copies itself.
        if (find == LogFind::Failed) {
            AuditFailedLogSearch(cause, "pre-autorizacao original nao conferida", companyCode, nsu9, __func__);
            NV_MemWipe(main, sizeof main);
            NV_MemWipe(complement, sizeof complement);
            return kIsoErrorLogUnreadable;
        }
        if (find == LogFind::Found) {
            char card[20];
            PanFromTrack2(c.cardData, card);
            char logged[kLogCardWidth + 1] = {};
            std::memcpy(logged, main + kLogCard, kLogCardWidth);
            char loggedAuth[10] = {};
            std::memcpy(loggedAuth, main + kLogAuthorisation, 9);
            // The terminal knows the code the host gave (field 38, kept at 137); the record's
            // authorisation text holds it behind "000".
            char hostCode[7] = {};
            std::memcpy(hostCode, main + kLogBrandNsu, 6);
            // The hostCode[0] test keeps a record without a host code from matching an empty
            // authorisation.
            const bool sameCode = (hostCode[0] && std::strcmp(TrimSpaces(hostCode), authorisation) == 0) ||
                                  std::strcmp(TrimSpaces(loggedAuth), authorisation) == 0;
            // The logged record must be a pre-authorisation (18) with the same code, amount and
            // card. Amounts are compared as numbers, so "000000001000" equals "1000".
            same = main[kLogTrnCode] == 18 && sameCode &&
                   std::atoll(reinterpret_cast<const char*>(main + kLogAmount)) == std::atoll(c.amount) &&
                   same_logged_card(logged, card);
            NV_MemWipe(card, sizeof card);
            NV_MemWipe(logged, sizeof logged);
        }
        NV_MemWipe(main, sizeof main);
        NV_MemWipe(complement, sizeof complement);
        if (!same) return INCONSISTENT();
        // Kind '3' has one more value, which must be "1". It is read for this kind alone, after
        // the log match.
        if (k == '3' && v.Next() != "1") return INCONSISTENT();
    }
    ExpiryFromTrack();
    SignatureFlag();
    BrandCode(1);
    return BinEntry('C');
}

uint16_t ObtemParametrosCancDebitoCredito(ValueCursor& v)
{
    RequestContext& c = Ctx();
    uint16_t r = TakeCardData(v, __func__);
    if (!r) r = TakeAmount(v);
    if (r) return r;
    std::string_view original = v.Next();
    const size_t split = original.find('\x04');
    std::string_view nsu = original.substr(0, split);
    // An 11-character number loses its first three: "00012345678" becomes "12345678". Other
    // lengths are kept whole.
    if (nsu.size() == 11) nsu.remove_prefix(3);
    r = Keep(nsu, c.originalNsu, sizeof c.originalNsu - 1);
    if (r) return r;
    if (split != std::string_view::npos) {
        r = Keep(original.substr(split + 1), c.originalDate, 4);
        if (r) return r;
    }
    // Without a date after the 0x04, the original is taken to be of today, as ddmm.
    if (!c.originalDate[0]) {
        char today[9];
        today_ddmmyyyy(today);
        std::snprintf(c.originalDate, sizeof c.originalDate, "%.4s", today);
    }
    c.entryMode = (c.trnCode == 55 || c.trnCode == 58) ? '2' : '1';
    return 0;
}

uint16_t ObtemDadosConsultaCheque(ValueCursor& v)
{
    // The block is filled field by field and not cleared first, so it is complete for this request
    // only when the result is 0.
    ChequeQueryData& q = ChequeQuery();
    RequestContext& c = Ctx();
    CompanyTableEntry* company = Bank().currentCompany;
    if (company) company->newReceiptClient = client_version_ok(v.Request(), v.Size());
    v.Next();
    const std::string_view kind = v.Next();
    if (kind.size() != 1 || (kind[0] != '1' && kind[0] != '9')) return INCONSISTENT();
    q.kind = kind[0];
    uint16_t r = Keep(v.Next(), q.amount, 12, kParamAmount);
    if (r) return r;
    if (!q.amount[0]) std::strcpy(q.amount, "0");
    const std::string_view type = v.Next();
    if (type != "1" && type != "2") return kParamDocumentType;
    q.documentType = type[0];
    const std::string_view document = v.Next();
    // Type "2" is checked as a CPF and "1" as a CNPJ. The check fixes the length at 11 or 14,
    // which is what makes the copy below fit in document.
    if (!(type == "2" ? cpf_is_valid(document) : cnpj_is_valid(document))) return kParamDocument;
    std::memcpy(q.document, document.data(), document.size());
    q.document[document.size()] = 0;
    const std::string_view count = v.Next();
    // An empty, non-numeric or longer count becomes 0 and fails the range test with the other bad
    // counts.
    const long long cheques = IsDigits(count) && count.size() <= 2 ? Number(count) : 0;
    if (cheques < 1 || cheques > 15 || (q.kind == '1' && cheques != 1)) return INCONSISTENT();
    c.chequeCount = uint8_t(cheques);
    v.Next();
    const std::string_view total = v.Next();
    // For kind '1' the total must equal the single cheque's amount; an empty total counts as 0 and
    // matches an amount of "0". Kind '9' is not compared.
    if (q.kind == '1' && (total.size() > 12 || Number(total) != std::atoll(q.amount))) return kParamAmount;
    v.Next();
    const std::string_view cmc7 = v.Next();
    if (cmc7.size() != 30) return kParamCmc7;
    std::memcpy(q.cmc7, cmc7.data(), 30);
    q.cmc7[30] = 0;
    // Slices of the 30 characters, counted from 0: bank 0-2, agency 3-6, cheque number 11-16,
    // account 19-28. The length test above keeps every offset inside the text.
    std::snprintf(q.bank, sizeof q.bank, "%.3s", q.cmc7);
    std::snprintf(q.agency, sizeof q.agency, "%.4s", q.cmc7 + 3);
    std::snprintf(q.chequeNumber, sizeof q.chequeNumber, "%.6s", q.cmc7 + 11);
    std::snprintf(q.account, sizeof q.account, "%.10s", q.cmc7 + 19);
    SetProcessingCode("382900");
    return 0;
}
