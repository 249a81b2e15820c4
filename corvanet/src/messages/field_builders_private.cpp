// field_builders_private.cpp - the builders of the private bits 47 (tagged sub-fields) and 48
// (the block of the transaction kind with the card-data protection indicator).
//
// Both bits are built as one text and written as LLLVAR. The parts that carry a security code,
// a PIN block or key material are recorded in the host message's sensitive-field list once the
// text is in the message, so the audit copy masks them; of chip data carried in bit 47 the values
// of the card-number and track tags are recorded.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "bill_payment_checks.h"
#include "card_protection.h"
#include "chip_card_marks.h"
#include "chip_data.h"
#include "emv_tag_rules.h"
#include "field_builder_util.h"
#include "fleet_services.h"
#include "host_probe.h"
#include "request_field_rules.h"
#include "reversals.h"
#include "interpdv.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_time.h"
#include "offline_transmission.h"

using namespace fb;

namespace {

const char kAuditId[] = "corvanet/montamsg";
const char kVoucherBlockKey[] = "BloqueioLocalAprovaParcialIssuerVoucher";
const char kModuleSettingsPath[] = "config/tarvocfg.ini";
const size_t kPrivateTextMax = 1200;   // more than bit 47 or 48 may hold (999)
const int kMaxMarks = 6;

bool InList(int value, std::initializer_list<int> list)
{
    for (int v : list)
        if (v == value) return true;
    return false;
}

// The text of bit 47 or 48 being put together, with its sensitive parts.
class PrivateText {
public:
    ~PrivateText() { NV_MemWipe(text_, length_); }  // nothing past length_ was ever written

    void Append(const void* data, size_t n)
    {
        if (overflow_ || n > sizeof text_ - length_) {
            overflow_ = true;
            return;
        }
        if (n) std::memcpy(text_ + length_, data, n);
        length_ += n;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    void Append(char c) { Append(&c, 1); }
    // text (up to a zero byte, at most room characters) blank-filled to width.
    void Blank(const char* text, size_t room, size_t width)
    {
        char field[kPrivateTextMax];
        if (width > sizeof field) {
            overflow_ = true;
            return;
        }
        Blanked(field, width, text, room);
        Append(field, width);
        NV_MemWipe(field, width);
    }
    void Fill(char c, size_t n)
    {
        if (overflow_ || n > sizeof text_ - length_) {
            overflow_ = true;
            return;
        }
        std::memset(text_ + length_, c, n);
        length_ += n;
    }
    // Marks the next n characters to be appended as sensitive.
    void MarkNext(size_t n)
    {
        if (markCount_ < kMaxMarks && n > 0) marks_[markCount_++] = {length_, n};
    }
    // The next n bytes to be appended are chip data (BER-TLV bytes): the values of its card-number
    // and track tags are masked in the audit copy.
    void ChipNext(size_t n)
    {
        if (chipCount_ < kMaxMarks && n > 0) chips_[chipCount_++] = {length_, n};
    }
    // A bit-47 sub-field: tag, 3-digit length, value.
    void Sub(const char* tag, const void* value, size_t n, bool sensitive = false, bool chip = false)
    {
        if (limits_.piece && 6 + n >= limits_.piece) overLimit_ = true;
        char length[3];
        FormatZeroPadded(length, 3, uint16_t(n % 1000));
        Append(tag, 3);
        Append(length, 3);
        if (sensitive) MarkNext(n);
        if (chip) ChipNext(n);
        Append(value, n);
    }
    // The layout's field-47 text buffers: a sub-field that does not fit the piece buffer, or a
    // text that does not fit the whole one, leaves the field out whole (OverLimit).
    void Limit(const Bit47Limits& limits) { limits_ = limits; }
    bool OverLimit() const { return overLimit_ || (limits_.whole && length_ >= limits_.whole); }
    size_t Length() const { return length_; }
    bool Empty() const { return length_ == 0; }
    const char* Data() const { return text_; }
    char* MutableData() { return text_; }

    // Writes the text as the field; the sensitive parts are recorded at their place in the
    // message. *dataOffset (when given) receives the message offset of the text.
    uint16_t Write(int fieldIndex, size_t* dataOffset = nullptr)
    {
        if (overflow_) {
            PrintConsistencyError("TAMANHO ERRADO", nullptr, 0, true);
            return kIsoWrongSize;
        }
        const size_t before = CurrentHostBuild().position;
        const uint16_t r = FormatField(text_, length_, fieldIndex);
        if (r != kIsoBuildOk) return r;
        const size_t at = before + 3;
        const HostBuildState& state = CurrentHostBuild();
        for (int i = 0; i < markCount_; ++i)
            MarkHostMessageField(state.start, state.start + at + marks_[i].offset, int(marks_[i].length));
        for (int i = 0; i < chipCount_; ++i)
            MarkChipCardDataTags(state.start, state.start + at + chips_[i].offset, chips_[i].length, 0);
        if (dataOffset) *dataOffset = at;
        return kIsoBuildOk;
    }

private:
    struct Mark {
        size_t offset, length;
    };
    char text_[kPrivateTextMax];
    size_t length_ = 0;
    bool overflow_ = false;
    Mark marks_[kMaxMarks] = {};
    int markCount_ = 0;
    Mark chips_[kMaxMarks] = {};
    int chipCount_ = 0;
    Bit47Limits limits_ = {};
    bool overLimit_ = false;
};

void AuditError(const char* function, int line, const char* text)
{
    WriteAudit('E', text, uint16_t(std::strlen(text)), kAuditId, function, __FILE__, line);
}

// ----- bit-47 sub-fields ------------------------------------------------------------------------

// 003: 'C' and the special data, ':', 'P' and the PIN-pad version (blank for code 107); both
// parts kept in the complement record for the messages that follow.
void Sub003(PrivateText& s, bool pinpadBlank)
{
    const TransactionContext& ctx = Ctx();
    char c[9], p[9];
    Blanked(c, 9, ctx.SpecialData, sizeof ctx.SpecialData);
    Blanked(p, 9, pinpadBlank ? "" : ctx.PinpadVersion, sizeof ctx.PinpadVersion);
    char value[21];
    value[0] = 'C';
    std::memcpy(value + 1, c, 9);
    value[10] = ':';
    value[11] = 'P';
    std::memcpy(value + 12, p, 9);
    s.Sub("003", value, sizeof value);
    SetFieldBytes(COMPLEMENT_FIELD(bit47Sub003First), c, 9);
    SetFieldBytes(COMPLEMENT_FIELD(bit47Sub003Second), p, 9);
}

// 004: the verification character and tag 9F34 of the chip data.
void Sub004(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    char value[8];
    char tag[16];
    const bool code25 = LogCode() == 25;
    if (code25) {
        value[0] = '2';
    } else if (ctx.ChipExtraCodes[1] == '1' || HasPinBlock()) {
        value[0] = ctx.ChipExtraCodes[0] == '1' ? '3' : '1';
    } else {
        value[0] = ctx.ChipExtraCodes[0] == '1' ? '2' : '4';
    }
    if (!code25 && ExtractEmvTags(ctx.ChipData, tag, sizeof tag, 0x9F34) == 6)
        std::memcpy(value + 1, tag, 6);
    else
        std::memcpy(value + 1, "000000", 6);
    s.Sub("004", value, 7);
}

// 010 and 011: the pending EMV result sent along (its key as the header).
void SubEmvResults(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    char text[96];
    const int emv = ctx.EmvResultLength;
    if (emv > 0) {
        if (emv > 600 || size_t(emv) > sizeof ctx.EmvResult) {
            std::snprintf(text, sizeof text, "Tam emv 2ndGac=%d > 600, nao enviou tag10", emv);
            AuditError("MontaTagEmv2ndGac", __LINE__, text);
        } else {
            char value[18 + 600];
            std::memcpy(value, ctx.EmvResultKey, 18);
            std::memcpy(value + 18, ctx.EmvResult, size_t(emv));
            s.Sub("010", value, 18 + size_t(emv));
        }
    }
    const int isr = ctx.IssuerScriptLength;
    if (isr > 0) {
        if (isr > 100) {
            std::snprintf(text, sizeof text, "Tam isr 2ndGac=%d > 100, nao enviou tag11", isr);
            AuditError("MontaTagIsr", __LINE__, text);
        } else {
            char value[18 + 100];
            std::memcpy(value, ctx.EmvResultKey, 18);
            std::memcpy(value + 18, ctx.IssuerScript, size_t(isr));
            s.Sub("011", value, 18 + size_t(isr));
        }
    }
}

// 020 of a device-data value: its characters from the fifth on (16, blank-filled), then its
// first four; false for a value of fewer than 4 characters.
bool DeviceData4Value(const char* data, size_t length, char out[20])
{
    if (length < 4) return false;
    Blanked(out, 16, data + 4, length - 4);
    std::memcpy(out + 16, data, 4);
    return true;
}

void Sub020(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    char value[20];
    const size_t n = Len(ctx.DeviceData4);
    if (ctx.TrnCode == 107) {
        std::memset(value, ' ', 20);
    } else if (n > 0) {
        if (!DeviceData4Value(ctx.DeviceData4, n, value)) return;
    } else if (ctx.TrnCode == 22 || (IsKeyedEntry() && ctx.CollectedPromptCount == 0)) {
        std::memset(value, ' ', 20);
    } else {
        return;
    }
    s.Sub("020", value, 20);
}

// 015 placeholder: sixteen '0' overwritten with the block of the allocated NSU.
void Sub015Zero(PrivateText& s, size_t* offset)
{
    s.Append("015016");
    *offset = s.Length();
    s.Fill('0', 16);
}

// 023 and 024: the key serial numbers 5 and 6 with the new PIN block and its confirmation.
void SubPinChange(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    if (!Has(ctx.NewPinBlock) || !Has(ctx.NewPinConfirmation)) return;
    const char* ksn[2] = {ctx.KeySerialNumbers2[1], ctx.KeySerialNumbers2[2]};
    const char* pin[2] = {ctx.NewPinBlock, ctx.NewPinConfirmation};
    const char* tags[2] = {"023", "024"};
    for (int i = 0; i < 2; ++i) {
        const size_t k = strnlen(ksn[i], 20), p = strnlen(pin[i], 20);
        char length[4];
        std::snprintf(length, sizeof length, "%03u", unsigned(k + p));
        s.Append(tags[i]);
        s.Append(length);
        s.Append(ksn[i], k);
        s.MarkNext(p);
        s.Append(pin[i], p);
    }
}

// 025: hexadecimal text of n characters packed into bytes; chip: the bytes are the chip's
// BER-TLV data, whose card number and track travel in it.
void Sub025Value(PrivateText& s, const char* value, size_t n, bool chip)
{
    const size_t hex = n & ~size_t(1);
    uint8_t packed[kPrivateTextMax];
    if (hex == 0 || hex / 2 > sizeof packed || AsciiToBcd(packed, value, hex) != 0) return;
    s.Sub("025", packed, hex / 2, false, chip);
    NV_MemWipe(packed, hex / 2);
}

// 025: the chip data (hexadecimal text of n characters) after its first 6 characters.
void Sub025(PrivateText& s, const char* chip, size_t n)
{
    if (n <= 6) return;
    Sub025Value(s, chip + 6, n - 6, true);
}

// 025 of the layouts that take tag 9F0B's value from the chip data (only when it is there).
void Sub025FromChip(PrivateText& s, const char* chip)
{
    EmvDataObject tag;
    if (FindEmvDataObject(chip, "9F0B", &tag)) Sub025Value(s, chip + tag.valueStart, tag.valueLength, false);
}

// A field-47 text over its layout's buffers is left out whole.
uint16_t OmitOverLimit(const char* function, int line, int fieldIndex)
{
    AuditError(function, line, "Bit 47 maior que o buffer, campo nao enviado");
    return Omit(fieldIndex);
}

// The values of 026 and 027: client version and its detail, device data 1, 2 and 4 (texts of
// at most the given lengths, up to a zero byte) and the 32 characters of device data 3 (its
// characters 21 to 33, 9 to 20 and 34 to 40).
struct VersionValues {
    const char* clientVersion;
    size_t clientVersionRoom;
    const char* clientDetail;
    size_t clientDetailRoom;
    const char* device1;
    size_t device1Length;
    const char* device2;
    size_t device2Length;
    const char* device4;
    size_t device4Length;
    char device3[32];
};

// 026 and 027: versions and device data.
void SubVersions(PrivateText& s, const VersionValues& in)
{
    const ModuleTraits* traits = Module().traits;
    const char* version = traits && traits->version ? traits->version : "";
    char v[60];
    Blanked(v, 15, version, 15);
    Blanked(v + 15, 15, version, 15);
    Blanked(v + 30, 15, in.clientVersion, in.clientVersionRoom);
    Blanked(v + 45, 15, in.clientDetail, in.clientDetailRoom);
    s.Sub("026", v, sizeof v);

    char d[87];
    std::memset(d, ' ', 55);
    auto put = [&](size_t at, const char* text, size_t n) {
        if (n > 55 - at) n = 55 - at;
        std::memcpy(d + at, text, n);
    };
    put(0, in.device1, in.device1Length);
    put(20, in.device2, in.device2Length);
    if (in.device4Length > 4) put(39, in.device4 + 4, in.device4Length - 4);
    std::memcpy(d + 55, in.device3, 32);
    s.Sub("027", d, sizeof d);
}

// The values of 026 and 027 of the request.
void SubVersions(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    VersionValues in = {ctx.ClientVersion, sizeof ctx.ClientVersion, ctx.ClientVersionDetail,
                        sizeof ctx.ClientVersionDetail, ctx.DeviceData1, Len(ctx.DeviceData1), ctx.DeviceData2,
                        Len(ctx.DeviceData2), ctx.DeviceData4, Len(ctx.DeviceData4), {}};
    const size_t dd3 = Len(ctx.DeviceData3);
    auto part = [&](size_t at, size_t from, size_t count) {
        for (size_t i = 0; i < count; ++i) in.device3[at + i] = from + i < dd3 ? ctx.DeviceData3[from + i] : ' ';
    };
    part(0, 20, 13);
    part(13, 8, 12);
    part(25, 33, 7);
    SubVersions(s, in);
}

// 030: the card's security code (a single character travels as "005", it and 4 blanks).
void Sub030(PrivateText& s)
{
    const TransactionContext& ctx = Ctx();
    const size_t n = strnlen(ctx.SecurityCode, 5);
    if (n == 1) {
        char v[5] = {ctx.SecurityCode[0], ' ', ' ', ' ', ' '};
        s.Sub("030", v, 5, true);
        NV_MemWipe(v, sizeof v);
    } else {
        s.Sub("030", ctx.SecurityCode, n, true);
    }
}

// 015 of a record: its NSU and the amount kept in its complement (offset 214), when the
// establishment has a transaction key.
void RecordSub015(PrivateText& s, const uint8_t* main, const uint8_t* complement, const char* function)
{
    if (!HasTransactionKey()) return;
    char nsu[7], amount[13], block[16];
    LogTextOf(reinterpret_cast<const char*>(main) + kLogOffsetNsu, 6, nsu);
    LogTextOf(reinterpret_cast<const char*>(complement) + 214, 12, amount);
    if (ComputeTransactionBlock(nsu, amount, CurrentEstablishment()->cryptoA.key, block))
        s.Sub("015", block, 16);
    else
        WriteAuditText('\0', "Bloco da transacao sem NSU ou valor", kAuditId, function, __FILE__, __LINE__);
}

// 003 from the two values a complement keeps (offsets 248 and 258).
void StoredSub003(PrivateText& s, const TransactionLogComplement& c)
{
    char value[21];
    value[0] = 'C';
    Blanked(value + 1, 9, c.bit47Sub003First, sizeof c.bit47Sub003First);
    value[10] = ':';
    value[11] = 'P';
    Blanked(value + 12, 9, c.bit47Sub003Second, sizeof c.bit47Sub003Second);
    s.Sub("003", value, sizeof value);
}

// 020 from a complement's device data 4 (offset 55); false when it holds none.
bool StoredSub020(PrivateText& s, const TransactionLogComplement& c)
{
    char dd4[20];
    const size_t n = strnlen(c.deviceData4, sizeof c.deviceData4);
    if (!HasValue(c.deviceData4, n) || AllCharsEqual(c.deviceData4, n, ' ') || !DeviceData4Value(c.deviceData4, n, dd4))
        return false;
    s.Sub("020", dd4, 20);
    return true;
}

// The text is written, or the bit left out when it is empty.
uint16_t WriteOrOmit(PrivateText& s, int fieldIndex, size_t* dataOffset = nullptr)
{
    if (s.Empty()) return Omit(fieldIndex);
    return s.Write(fieldIndex, dataOffset);
}

void KeepDeviceData4()
{
    const TransactionContext& ctx = Ctx();
    char blanked[20];
    Blanked(blanked, sizeof blanked, ctx.DeviceData4, sizeof ctx.DeviceData4);
    SetFieldBytes(COMPLEMENT_FIELD(deviceData4), blanked, sizeof blanked);
}

uint16_t WriteWith015(PrivateText& s, int fieldIndex, bool placeholder, size_t placeholderOffset)
{
    size_t at = 0;
    const uint16_t r = WriteOrOmit(s, fieldIndex, &at);
    if (r == kIsoBuildOk && placeholder && at) Ctx().SubField015Position = uint32_t(at + placeholderOffset);
    return r;
}

// ----- bit-48 pieces ----------------------------------------------------------------------------

// The card's security code: "CVV:" / "CSEG:" as the services took it (at most 5 characters).
size_t SecurityCodeLength()
{
    return strnlen(Ctx().SecurityCode, 5);
}

void Indicator(PrivateText& s)
{
    char ind[2];
    CipherCardData(ind);
    s.Append(ind, 2);
}

// The 3-character security-code area of the "R1" and "PA" blocks.
void SecurityArea3(PrivateText& s)
{
    const size_t n = SecurityCodeLength();
    s.MarkNext(3);
    if (n == 0)
        s.Fill(' ', 3);
    else if (IssuerByte(52) == '1' && !LayoutRequestRules().plainSecurityArea)
        s.Append("3  ");
    else
        s.Blank(Ctx().SecurityCode, n, 3);
}

// The security code's first characters in a blank-filled area.
void SecurityCodeIn(PrivateText& s, size_t take, size_t width)
{
    const size_t n = SecurityCodeLength();
    s.MarkNext(width);
    s.Blank(Ctx().SecurityCode, n < take ? n : take, width);
}

// "50", the 2-character length and the encoded prompts; false when they do not fit.
bool EncodedPrompts(PrivateText& s)
{
    char encoded[2 * 1000];
    char length[2];
    const int n = EncodeCnfpData(encoded, sizeof encoded, length);
    if (n < 0) return false;
    s.Append("50");
    s.Append(length, 2);
    s.Append(encoded, size_t(n));
    return true;
}

uint16_t PromptsTooLong()
{
    PrintConsistencyError("TAMANHO ERRADO", nullptr, 0, false);
    return kIsoWrongSize;
}

// The processing code of the log record in preparation.
void LogProcessingCode(char out[7])
{
    LogTextOf(reinterpret_cast<const char*>(Module().logRecord[0]) + 31, 6, out);
}

// Numeric value of a context amount text.
uint64_t AmountValue(const char* text, size_t room)
{
    uint64_t v = 0;
    for (size_t i = 0; i < room && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + uint64_t(text[i] - '0');
    return v;
}

bool ValidSectionName(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return n > 0;
}

// The voucher block "VO".
uint16_t VoucherBlock(PrivateText& s)
{
    TransactionContext& ctx = Ctx();
    s.Append("VO");
    Indicator(s);
    SecurityCodeIn(s, 5, 19);
    char flag = 'N';
    if (ctx.PartialApprovalCapability == '1' && TerminalByte(kTerminalPartialApproval) == '1') {
        char issuer[3] = {IssuerByte(0), IssuerByte(1), '\0'};
        int blocked = 0;
        char path[kBuilderPathMax];
        const char* file = ConfigFilePath(path, sizeof path, kModuleSettingsPath);
        if (BuilderIssuer() && ValidSectionName(issuer, 2) && file)
            blocked = NV_InifileGetInt(issuer, kVoucherBlockKey, 0, file);
        if (blocked == 0)
            flag = 'S';
        else
            ctx.PartialApprovalCapability = '0';
    }
    s.Append(flag);
    return kIsoBuildOk;
}

// "PC", the kind, the "%02d" length and the bar code.
void AppendBarCode(PrivateText& s, char kind, const char* code, size_t n)
{
    char length[3];
    std::snprintf(length, sizeof length, "%02u", unsigned(n));
    s.Append("PC");
    s.Append(kind);
    s.Append(length, 2);
    s.Append(code, n);
}

// The bar-code part "PC" of a bill payment (a typed line of kind '1' shorter than 44 characters
// turned into its bar code first). The kind and the bar code as sent are kept in the complement
// in preparation, where the payment's cancellation finds them (48m).
uint16_t BarCodePart(PrivateText& s, char kind, const char* code, size_t n)
{
    char converted[64];
    if (kind == '1' && n < 44) {
        const FieldBuilderSources& src = BuilderSources();
        const auto convert = src.typedLineToBarCode ? src.typedLineToBarCode : TypedLineToBarCodeCopy;
        char line[64];
        std::snprintf(line, sizeof line, "%.*s", int(n), code);
        if (!convert(line, converted, sizeof converted)) return kIsoDataInconsistent;
        code = converted;
        n = strnlen(converted, sizeof converted);
    }
    if (n > 99) return PromptsTooLong();
    AppendBarCode(s, kind, code, n);
    SetFieldByte(COMPLEMENT_FIELD(billKind), uint8_t(kind));
    char barCode[sizeof TransactionLogComplement{}.billBarCode] = {};
    if (n <= 48 && IsDigits(code, n)) {
        char digits[49];
        std::memcpy(digits, code, n);
        digits[n] = '\0';
        PackHexPaddedF(reinterpret_cast<uint8_t*>(barCode), digits);
    }
    SetFieldBytes(COMPLEMENT_FIELD(billBarCode), barCode, sizeof barCode);
    return kIsoBuildOk;
}

// The "CP" block of 48e and 48k up to the prompts.
void DebitHead(PrivateText& s)
{
    s.Append("CP");
    Indicator(s);
    SecurityCodeIn(s, 5, 19);
}

void CountPromptsText(char out[3])
{
    int count = CountGroupPrompts();
    if (count < 0) count = 0;
    count %= 100;
    out[0] = char('0' + count / 10);
    out[1] = char('0' + count % 10);
    out[2] = '\0';
}

}  // namespace

// ===== bit 47 ====================================================================================

uint16_t BuildBit47a(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    const int trn = ctx.TrnCode;
    const int logCode = LogCode();
    const RequestFieldRules& rules = LayoutRequestRules();
    PrivateText s;
    s.Limit(rules.requestBit47);
    Sub003(s, trn == 107);
    if (ChipRead() && !InList(logCode, {26, 27, 35, 54, 55, 58, 175}) && trn != 109) {
        Sub004(s);
        SetFieldBytes(COMPLEMENT_FIELD(chipExtraCodes), ctx.ChipExtraCodes, 2);
    }
    if (Has(ctx.CtahValue)) {
        char v[11];
        Blanked(v, 11, ctx.CtahValue, sizeof ctx.CtahValue);
        s.Sub("005", v, 11);
    }
    if (Len(ctx.PeripheralCode) == 1) s.Sub("006", ctx.PeripheralCode, 1);
    if (!rules.approvedSecondGacOnly || std::memcmp(LOG_FIELD(responseCode).at, "00", 2) == 0) SubEmvResults(s);
    const char* ksn16 = trn == 109 ? ctx.KeySerialNumbers2[0] : ctx.KeySerialNumbers1[0];
    if (ksn16[0] && HasPinBlock()) {
        char v[20];
        Blanked(v, 20, ksn16, 20);
        s.Sub("016", v, 20);
    }
    if (ctx.KeySerialNumbers1[2][0] && ctx.CollectedPromptCount > 0) {
        char v[20];
        Blanked(v, 20, ctx.KeySerialNumbers1[2], 20);
        s.Sub("017", v, 20);
    }
    Sub020(s);
    size_t placeholder = 0;
    const bool tag015 = ctx.Tag015Flag != 0;
    if (tag015) Sub015Zero(s, &placeholder);
    SubPinChange(s);
    if (ChipRead() && std::strcmp(ctx.ProcessingCode, "183000") == 0 && trn != 109) {
        if (rules.voucher025FromChip)
            Sub025FromChip(s, ctx.ChipData);
        else
            Sub025(s, ctx.ChipData, Len(ctx.ChipData));
    }
    if (TerminalByte(71) == '1' && trn != 25) SubVersions(s);
    if (!rules.noSecurityCodeSubField && IssuerByte(52) == '1' && SecurityCodeLength() > 0 &&
        InList(trn, {16, 17, 25, 48, 49, 50, 51, 56, 57, 59, 60}))
        Sub030(s);
    KeepDeviceData4();
    if (s.OverLimit()) return OmitOverLimit("BuildBit47Request", __LINE__, fieldIndex);
    return WriteWith015(s, fieldIndex, tag015, placeholder);
}

uint16_t BuildBit47e(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    PrivateText s;
    Sub003(s, ctx.TrnCode == 107);
    Sub004(s);
    // The chip's two extra codes go to the complement in preparation, as 47a puts them there: the
    // stored offline transaction re-sends its 004 from them, and its receipt reads the
    // cardholder's verification (signature, PIN) from them.
    SetFieldBytes(COMPLEMENT_FIELD(chipExtraCodes), ctx.ChipExtraCodes, 2);
    size_t placeholder = 0;
    const bool tag015 = ctx.Tag015Flag != 0;
    if (tag015) Sub015Zero(s, &placeholder);
    Sub020(s);
    if (TerminalByte(71) == '1' && ctx.TrnCode != 25) SubVersions(s);
    return WriteWith015(s, fieldIndex, tag015, placeholder);
}

uint16_t BuildBit47g(const char*, int fieldIndex)
{
    const char* block = "";
    const size_t n = RequestTextAt(Ctx().KeyInjectorBlockRef, 263, &block);
    if (n != 263) {
        PrintConsistencyError("TAMANHO ERRADO", nullptr, 0, true);
        return kIsoWrongSize;
    }
    PrivateText s;
    s.Sub("019", block + 3, 4, true);
    s.Sub("018", block + 7, 256, true);
    return s.Write(fieldIndex);
}

uint16_t BuildBit47h(const char*, int fieldIndex)
{
    PrivateText s;
    SubEmvResults(s);
    const uint8_t logCode = LogCode();
    if (logCode == 109) {
        const char* dd4 = reinterpret_cast<const char*>(COMPLEMENT_FIELD(deviceData4).at);
        char v[20];
        if (HasValue(dd4, 20) || (dd4[0] && !AllCharsEqual(dd4, 20, ' '))) {
            const size_t n = strnlen(dd4, 20);
            if (DeviceData4Value(dd4, n, v)) s.Sub("020", v, 20);
        }
    } else {
        RecordSub015(s, Module().logRecord[0], Module().logComplement[0], "BuildBit47h");
    }
    return WriteOrOmit(s, fieldIndex);
}

// ----- the reversal (0420, 9300) -----------------------------------------------------------------

namespace {

// The original of the reversal in the work area was keyed (its entry mode, or for an original
// without one, its keyed-entry transaction code).
bool IsOriginalKeyed(const TransactionLogRecord& r)
{
    if (r.entryMode[0] != '\0') return r.entryMode[0] == '0' && r.entryMode[1] == '1';
    return InList(r.originalCode, {17, 50, 53, 57});
}


}  // namespace

uint16_t BuildBit47b(const char*, int fieldIndex)
{
    TransactionLogRecord r;
    TransactionLogComplement c;
    DecodeLogRecord(ReversalWork().main, &r);
    DecodeLogComplement(ReversalWork().complement, &c);
    PrivateText s;
    s.Limit(LayoutRequestRules().reversalBit47);
    StoredSub003(s, c);
    SubEmvResults(s);
    RecordSub015(s, ReversalWork().main, ReversalWork().complement, "BuildBit47b");
    const bool keyed = IsOriginalKeyed(r);
    if (!StoredSub020(s, c) && (keyed || r.originalCode == 22 || r.originalCode == 107))
        s.Sub("020", "                    ", 20);
    NV_MemWipe(&r, sizeof r);
    NV_MemWipe(&c, sizeof c);
    if (s.OverLimit()) return OmitOverLimit("BuildReversalBit47", __LINE__, fieldIndex);
    return WriteOrOmit(s, fieldIndex);
}

uint16_t BuildBit47c(const char*, int fieldIndex)
{
    PrivateText s;
    RecordSub015(s, ReversalWork().main, ReversalWork().complement, "BuildBit47c");
    return WriteOrOmit(s, fieldIndex);
}

// ----- the stored offline transaction (request entry 33) -------------------------------------------

namespace {

// 004 of a stored transaction: the character rule with the kept chip codes (no PIN block travels
// with a stored transaction) and the six characters behind "9F34" and its length in the chip text.
void StoredSub004(PrivateText& s, const TransactionLogComplement& c, const char* chip, size_t n)
{
    char value[7];
    const char first = c.chipExtraCodes[0];
    if (c.chipExtraCodes[1] == '1')
        value[0] = first == '1' ? '3' : '1';
    else
        value[0] = first == '1' ? '2' : '4';
    std::memcpy(value + 1, "000000", 6);
    for (size_t i = 0; i + 12 <= n; ++i) {
        if (std::memcmp(chip + i, "9F34", 4) == 0) {
            std::memcpy(value + 1, chip + i + 6, 6);
            break;
        }
    }
    s.Sub("004", value, sizeof value);
}

// A stored text of room characters, up to a zero byte.
size_t StoredLength(const uint8_t* data, size_t offset, size_t room)
{
    return strnlen(reinterpret_cast<const char*>(data) + offset, room);
}

}  // namespace

uint16_t BuildBit47f(const char*, int fieldIndex)
{
    const OfflineWorkArea& w = OfflineWork();
    TransactionLogRecord r;
    TransactionLogComplement c;
    DecodeLogRecord(w.main, &r);
    DecodeLogComplement(w.complement, &c);
    const char* data = reinterpret_cast<const char*>(w.data);
    const char* chip = data + kOfflineTrackSize;
    const size_t chipLength = StoredLength(w.data, kOfflineTrackSize, 999);
    PrivateText s;
    StoredSub003(s, c);
    StoredSub004(s, c, chip, chipLength);
    if (Ctx().Tag015Flag) RecordSub015(s, w.main, w.complement, "BuildBit47f");
    StoredSub020(s, c);
    if (std::memcmp(r.processingCode, "183000", 6) == 0) Sub025(s, chip, chipLength);
    if (TerminalByte(71) == '1') {
        VersionValues in = {data + 1129, 15, data + 1144, 15, data + 1159, StoredLength(w.data, 1159, 20),
                            data + 1179, StoredLength(w.data, 1179, 19), c.deviceData4,
                            strnlen(c.deviceData4, sizeof c.deviceData4), {}};
        for (size_t i = 0; i < 32; ++i) in.device3[i] = data[1214 + i] ? data[1214 + i] : ' ';
        SubVersions(s, in);
    }
    NV_MemWipe(&r, sizeof r);
    NV_MemWipe(&c, sizeof c);
    return WriteOrOmit(s, fieldIndex);
}

// 47d (0610): 010 and 011 of the probed transaction's EMV results still waiting for the host.
uint16_t BuildBit47d(const char*, int fieldIndex)
{
    TransactionContext& ctx = Ctx();
    ctx.EmvResultLength = ctx.IssuerScriptLength = 0;
    if (LoadProbeEmvResults() < 0) {
        WriteAuditText('S', "Sonda:erro leitura controle emv", kAuditId, "BuildBit47d", __FILE__, __LINE__);
        return Omit(fieldIndex);
    }
    PrivateText s;
    s.Limit(LayoutRequestRules().probeBit47);
    SubEmvResults(s);
    NV_MemWipe(ctx.EmvResult, sizeof ctx.EmvResult);
    NV_MemWipe(ctx.IssuerScript, sizeof ctx.IssuerScript);
    ctx.EmvResultLength = ctx.IssuerScriptLength = 0;
    if (s.OverLimit()) return OmitOverLimit("MontaTagAdicionaisSonda", __LINE__, fieldIndex);
    return WriteOrOmit(s, fieldIndex);
}

// ===== bit 48 ====================================================================================

uint16_t BuildBit48a(const char*, int fieldIndex)
{
    const CompanyTableEntry* e = CurrentEstablishment();
    PrivateText s;
    if (e) {
        const char* version = e->sentTableVersion;
        const size_t n = strnlen(version, sizeof e->sentTableVersion);
        const char* tail = n > 4 ? version + 4 : "";
        const size_t tailLength = n > 4 ? n - 4 : 0;
        if (e->tableLoadState == 0) {
            s.Append("LG");
            s.Blank(tail, tailLength, 11);
        } else if (e->tableLoadState == 2 || e->tableLoadState == 3) {
            int leading = AtoiN(version, n < 3 ? n : 3);
            if (leading < 0) leading = 0;
            char number[12];
            std::snprintf(number, sizeof number, "%03d", leading % 1000);
            s.Append("INA");
            s.Append(number);
            s.Blank(tail, tailLength, 10);
        }
    }
    return s.Write(fieldIndex);
}

uint16_t BuildBit48b(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    const char* serial = "";
    const size_t serialLength = RequestTextAt(ctx.AdminFieldRefs[kAdminRefPinpadSerial], 20, &serial);
    const char* stats = "";
    const size_t statsLength = RequestTextAt(ctx.AdminFieldRefs[kAdminRefStatistics], 246, &stats);
    char statistics[246];
    Blanked(statistics, 246, stats, statsLength);
    const ModuleTraits* traits = Module().traits;
    Blanked(statistics + 120, 20, traits && traits->version ? traits->version : "", 20);
    PrivateText s;
    s.Append("002020");
    s.Blank(serial, serialLength, 20);
    s.Append("084246");
    s.Append(statistics, sizeof statistics);
    const HostBuildInputs& in = CurrentHostBuildInputs();
    if (const char* dpin = FindRequestField(in.request, in.requestLength, "DPIN:", kPosHeaderSize)) {
        const size_t room = in.requestLength - size_t(reinterpret_cast<const uint8_t*>(dpin) - in.request);
        const size_t n = strnlen(dpin, room);
        static const char kWord[] = "CORVANET";
        for (size_t i = 0; i + 8 <= n; ++i) {
            if (std::memcmp(dpin + i, kWord, 8) == 0) {
                const size_t left = n - i - 8;
                Blanked(s.MutableData() + 248, 12, dpin + i + 8, left < 12 ? left : 12);
                break;
            }
        }
    }
    return s.Write(fieldIndex);
}

uint16_t BuildBit48c(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    const CompanyTableEntry* e = CurrentEstablishment();
    const char* text = "";
    PrivateText s;
    s.Append("002020");
    size_t n = RequestTextAt(ctx.AdminFieldRefs[kAdminRefPinpadSerial], 20, &text);
    s.Blank(text, n, 20);
    s.Append("080157");
    const size_t widths[5] = {8, 5, 20, 8, 20};
    for (int i = 0; i < 2; ++i) {
        n = RequestTextAt(ctx.AdminFieldRefs[kAdminRefRegistration + i], widths[i], &text);
        s.Blank(text, n, widths[i]);
    }
    for (size_t offset : {size_t(257), size_t(278), size_t(299)}) {
        const char* company = e && e->companyRecord ? reinterpret_cast<const char*>(e->companyRecord) + offset : "";
        s.Blank(company, 20, 20);
    }
    char date[8] = {}, time[6] = {};
    NV_TimeFormatNow(date, sizeof date, NV_TIME_LOCAL, "%d%m%y");
    NV_TimeFormatNow(time, sizeof time, NV_TIME_LOCAL, "%H%M");
    s.Blank(date, 6, 6);
    s.Blank(time, 4, 4);
    for (int i = 2; i < 5; ++i) {
        n = RequestTextAt(ctx.AdminFieldRefs[kAdminRefRegistration + i], widths[i], &text);
        s.Blank(text, n, widths[i]);
    }
    return s.Write(fieldIndex);
}

uint16_t BuildBit48d(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    char pc[7];
    LogProcessingCode(pc);
    const bool airline = std::strcmp(pc, "003009") == 0 || std::strcmp(pc, "003900") == 0;
    if (airline) {
        if (AmountValue(ctx.InstallmentValue, sizeof ctx.InstallmentValue) > AmountValue(ctx.Amount, sizeof ctx.Amount))
            return kIsoRefuseInvalidData;
        const CompanyTableEntry* e = CurrentEstablishment();
        if (e && e->acquirerConfig && e->acquirerConfig->boardingFeeLimitCheck && !IsFeeWithinPercentage())
            return kIsoRefuseRate;
    }
    const bool prompts = ctx.CollectedPromptCount > 0;
    PrivateText s;
    s.Append(prompts ? "R2" : "R1");
    SecurityArea3(s);
    Indicator(s);
    s.Fill(' ', 14);
    const bool noSignature = ChipRead() ? ctx.ChipExtraCodes[0] == '0' : HasPinBlock();
    s.Append(noSignature ? 'N' : 'S');
    if (prompts) {
        if (!EncodedPrompts(s)) return PromptsTooLong();
    } else {
        s.Append(TerminalByte(68) == '1' ? 'S' : 'N');
        s.Append("03");
    }
    if (airline && AmountValue(ctx.SecondAmount, sizeof ctx.SecondAmount) != 0) {
        const size_t n = Len(ctx.SecondAmount);
        SetField(LOG_FIELD(fee), n > 9 ? ctx.SecondAmount + (n - 9) : ctx.SecondAmount);
    }
    return s.Write(fieldIndex);
}

uint16_t BuildBit48f(const char*, int fieldIndex)
{
    const uint8_t code = ReversalWork().main[kLogOffsetCode] == kLogCodeReversal ? ReversalWork().main[40] : 0;
    if (!InList(code, {16, 17, 25, 26, 27})) return Omit(fieldIndex);
    char indicator[2];
    CipherIndicatorFromEstablishment(indicator);
    PrivateText s;
    s.Append("PA");
    s.Append(indicator, 2);
    return s.Write(fieldIndex);
}

uint16_t BuildBit48e(const char*, int fieldIndex)
{
    char pc[7];
    LogProcessingCode(pc);
    PrivateText s;
    if (std::strcmp(pc, "183000") == 0) {
        VoucherBlock(s);
        return s.Write(fieldIndex);
    }
    if (std::strcmp(pc, "182000") == 0) {
        const FieldBuilderSources& src = BuilderSources();
        char block[1000];
        size_t n = 0;
        const uint16_t r = (src.buildFleetBlock ? src.buildFleetBlock : BuildFleetDataField)(block, sizeof block, &n);
        if (r != kIsoBuildOk) return r;
        if (n > sizeof block) n = sizeof block;
        // The security code (positions 4 to 22 of the block) is sensitive.
        const size_t head = n < 4 ? n : 4;
        s.Append(block, head);
        if (n > head) {
            const size_t code = n - head < 19 ? n - head : 19;
            s.MarkNext(code);
            s.Append(block + head, code);
            s.Append(block + head + code, n - head - code);
        }
        NV_MemWipe(block, sizeof block);
        return s.Write(fieldIndex);
    }
    DebitHead(s);
    s.Append(IssuerByte(ChipRead() ? 31 : 37) == '1' ? 'S' : 'N');
    char count[3];
    CountPromptsText(count);
    s.Append(count, 2);
    if (Ctx().CollectedPromptCount > 0) {
        s.Append('S');
        if (!EncodedPrompts(s)) return PromptsTooLong();
    } else {
        s.Append('N');
    }
    if (std::strcmp(pc, "090000") == 0) {
        s.Append("0610050");
        s.Append(TerminalByte(59));
        s.Append("000");
    }
    return s.Write(fieldIndex);
}

// The two two-character values of the transaction that its confirmation sends again go to the
// complement in preparation: the chip's extra codes (bit 47 leaves them out for these codes) and
// the indicator sent here.
uint16_t BuildBit48g(const char*, int fieldIndex)
{
    char ind[2];
    CipherCardData(ind);
    PrivateText s;
    s.Append("PA");
    s.Append(ind, 2);
    SetFieldBytes(COMPLEMENT_FIELD(chipExtraCodes), Ctx().ChipExtraCodes, 2);
    SetFieldBytes(COMPLEMENT_FIELD(debitBlock), ind, 2);
    return s.Write(fieldIndex);
}

uint16_t BuildBit48h(const char*, int fieldIndex)
{
    PrivateText s;
    s.Append("PA");
    Indicator(s);
    SecurityArea3(s);
    s.Fill(' ', 21 - s.Length());
    return s.Write(fieldIndex);
}

uint16_t BuildBit48i(const char*, int fieldIndex)
{
    char pc[7];
    LogProcessingCode(pc);
    PrivateText s;
    s.Append(std::strcmp(pc, "383000") == 0 ? "CP" : "AD");
    Indicator(s);
    const size_t n = SecurityCodeLength();
    s.MarkNext(n < 3 ? n : 3);
    s.Append(Ctx().SecurityCode, n < 3 ? n : 3);
    s.Fill(' ', 23 - s.Length());
    return s.Write(fieldIndex);
}

uint16_t BuildBit48j(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    char area[17];
    std::memset(area, ' ', sizeof area);
    const size_t postal = Len(ctx.PostalCode);
    std::memcpy(area, ctx.PostalCode, postal < 17 ? postal : 17);
    char digits[sizeof ctx.AddressDigits];
    const size_t d = KeepDigits(ctx.AddressDigits, digits, sizeof digits);
    const size_t take = d < 17 ? d : 17;
    std::memcpy(area + 17 - take, digits + d - take, take);
    char taxpayer[sizeof ctx.TaxpayerNumber];
    KeepDigits(ctx.TaxpayerNumber, taxpayer, sizeof taxpayer);
    char eleven[11];
    RightAlignZeroFill(taxpayer, eleven, 11);
    PrivateText s;
    s.Append("AVS");
    s.Append(area, 17);
    s.Append('C');
    s.Append(eleven, 11);
    Indicator(s);
    return s.Write(fieldIndex);
}

uint16_t BuildBit48k(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    PrivateText s;
    DebitHead(s);
    s.Append(IssuerByte(37));
    char count[3];
    CountPromptsText(count);
    s.Append(count, 2);
    if (ctx.CollectedPromptCount > 0) {
        s.Append('S');
        if (!EncodedPrompts(s)) return PromptsTooLong();
    } else {
        s.Append("N5000");
    }
    const uint16_t r = BarCodePart(s, ctx.BarCodeKind, ctx.BarCode, Len(ctx.BarCode));
    if (r != kIsoBuildOk) return r;
    return s.Write(fieldIndex);
}

uint16_t BuildBit48l(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    PrivateText s;
    const uint16_t r = BarCodePart(s, ctx.BarCodeKind, ctx.BarCode, Len(ctx.BarCode));
    if (r != kIsoBuildOk) return r;
    return s.Write(fieldIndex);
}

uint16_t BuildBit48m(const char*, int fieldIndex)
{
    TransactionLogComplement original;
    DecodeLogComplement(Module().logComplement[1], &original);
    char bar[49];
    UnpackPackedField(bar, reinterpret_cast<const uint8_t*>(original.billBarCode));
    const char kind = original.billKind;
    NV_MemWipe(&original, sizeof original);
    // An original without its bill (not a card-paid bill payment) has nothing to send.
    if (bar[0] == '\0' || (kind != '0' && kind != '1')) return kIsoDataInconsistent;
    PrivateText s;
    s.Append("AD");
    Indicator(s);
    s.Fill(' ', 14);
    AppendBarCode(s, kind, bar, std::strlen(bar));
    return s.Write(fieldIndex);
}

uint16_t BuildBit48n(const char*, int fieldIndex)
{
    const TransactionContext& ctx = Ctx();
    const int code = ctx.TrnCode;
    const int n = ctx.Installments[0] ? AtoiN(ctx.Installments, Len(ctx.Installments)) : 0;
    const char* kind;
    if (code >= 32 && code < 48) {
        kind = code == 34 ? "0303" : (code == 42 ? "0308" : "0301");
    } else if (code >= 16 && code <= 18) {
        kind = "0020";
    } else if (code == 25) {
        kind = n == 1 ? "0354" : "0355";
    } else if ((code == 48 || code == 50) && n > 1) {
        kind = "0352";
    } else if ((code == 56 || code == 57) && n > 1) {
        kind = "0351";
    } else {
        kind = "0350";
    }
    char pc[7];
    LogProcessingCode(pc);
    if (std::strcmp(pc, "183000") == 0) kind = "0306";
    char ind[2];
    CipherCardData(ind);
    FieldBuilderKept& kept = MutableKeptBuilderValues();
    kept.adviceIndicator[0] = ind[0];
    kept.adviceIndicator[1] = ind[1];
    kept.adviceIndicator[2] = '\0';
    PrivateText s;
    s.Append("NE");
    s.Append(kind);
    s.Append(ind, 2);
    return s.Write(fieldIndex);
}

uint16_t BuildBit48p(const char*, int fieldIndex)
{
    PrivateText s;
    s.Append("TS9500");
    Indicator(s);
    return s.Write(fieldIndex);
}

// The block of the stored offline transaction by its processing code, with the two characters
// its complement keeps (offset 310).
uint16_t BuildBit48o(const char*, int fieldIndex)
{
    const OfflineWorkArea& w = OfflineWork();
    char kept[2];
    for (int i = 0; i < 2; ++i) kept[i] = w.complement[310 + i] ? char(w.complement[310 + i]) : ' ';
    const char* pc = reinterpret_cast<const char*>(w.main) + 31;
    char block[31];
    std::memset(block, ' ', sizeof block);
    size_t length = 31;
    if (std::memcmp(pc, "002000", 6) == 0) {
        std::memcpy(block, "DO0458", 6);
        std::memcpy(block + 6, kept, 2);
        std::memcpy(block + 27, "N00N", 4);
    } else if (std::memcmp(pc, "183000", 6) == 0) {
        std::memcpy(block, "V10456", 6);
        std::memcpy(block + 6, kept, 2);
    } else {
        std::memcpy(block, "CO0457", 6);
        std::memcpy(block + 9, kept, 2);
        block[25] = 'N';
        length = 26;
    }
    PrivateText s;
    s.Append(block, length);
    return s.Write(fieldIndex);
}
