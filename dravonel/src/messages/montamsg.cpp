// montamsg.cpp - the engines of the bank module's host messages and the field formatter (see
// montamsg.h).
#include "montamsg.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "utilities.h"
#include "chip_card_marks.h"
#include "console_status.h"
#include "host_templates.h"
#include "interpdv.h"

namespace {

const char kMontamsgId[] = "montamsg";

HostBuildState& State() { return Bank().build; }

// Gives 0 until a message has been started, so the writers refuse a field instead of writing
// through a null cursor. The used part is measured from the cursor, which stands after the MTI and
// bitmap room as soon as StartBuild has run.
size_t Room()
{
    const HostBuildState& s = State();
    if (!s.messageStart || !s.cursor) return 0;
    const size_t used = size_t(s.cursor - s.messageStart);
    return used >= kBankHostBufferSize ? 0 : kBankHostBufferSize - used;
}

// Makes no check of its own: the caller compares Room() with the whole field first. Cursor and
// length must move together, since Room() works from the one and host_message_length() returns the
// other.
void Put(const char* data, size_t n)
{
    HostBuildState& s = State();
    std::memcpy(s.cursor, data, n);
    s.cursor += n;
    s.length = uint16_t(s.length + n);
}

void PutFill(char c, size_t n)
{
    HostBuildState& s = State();
    std::memset(s.cursor, c, n);
    s.cursor += n;
    s.length = uint16_t(s.length + n);
}

void Dump(const char* text, const void* data, size_t n, int bit)
{
    PrintConsistencyError(text, data, n, iso_bit_is_sensitive(bit));
}

// Numeric data may hold a sign as well as digits. The default branch serves kIsoAnyText; binary
// and track values are checked in their own formatters and do not come through here.
bool CharFits(uint8_t kind, unsigned char c)
{
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    switch (kind) {
    case kIsoNumeric: return digit || c == '+' || c == '-';
    case kIsoAlpha: return c == ' ' || letter;
    case kIsoAlphaNum: return c == ' ' || letter || digit || c == '+' || c == '-';
    default: return true;
    }
}

// Writes a length prefix of digits characters and the text; 6 when it does not fit.
uint16_t PutVariable(const IsoFieldDefinition& d, const char* text, size_t n, int digits)
{
    // Prefix and text are measured together before anything is written, so a refused field leaves
    // no lone prefix in the message.
    if (Room() < size_t(digits) + n) {
        Dump("TAMANHO ERRADO", text, n, d.bit);
        return kIsoWrongSize;
    }
    char prefix[4];
    // For n = 37 the prefix is "37" with two digits and "037" with three. Just digits characters
    // are put, so a length of 100 with two digits would go out as "10": the maximum in the
    // definition table has to keep within 99 for kIsoLlvar and 999 for kIsoLllvar.
    std::snprintf(prefix, sizeof prefix, digits == 2 ? "%02u" : "%03u", unsigned(n));
    Put(prefix, size_t(digits));
    Put(text, n);
    return kIsoOk;
}

// A fixed field of width characters: the text at the right end after fill ('0'), or at the
// left end before fill (blank).
uint16_t PutFixed(const IsoFieldDefinition& d, const char* text, size_t n, size_t width, bool right)
{
    // The n > width test also keeps width - n below from wrapping round to a huge fill.
    if (Room() < width || n > width) {
        Dump("TAMANHO ERRADO", text, n, d.bit);
        return kIsoWrongSize;
    }
    // In a field of 6, the number "123" becomes "000123" and the text "AB" becomes "AB" and four
    // blanks.
    if (right) {
        PutFill('0', width - n);
        Put(text, n);
    } else {
        Put(text, n);
        PutFill(' ', width - n);
    }
    return kIsoOk;
}

uint16_t WriteByLengthKind(const IsoFieldDefinition& d, const char* text, size_t n, size_t width, bool right)
{
    switch (d.lengthKind) {
    case kIsoLlvar: return PutVariable(d, text, n, 2);
    case kIsoLllvar: return PutVariable(d, text, n, 3);
    // The date and time kinds are laid out like a plain fixed field: nothing here checks that the
    // digits form a real date or hour.
    case kIsoFixed:
    case kIsoMmdd:
    case kIsoHhmmss:
    case kIsoMmddhhmmss:
    case kIsoYymm: return PutFixed(d, text, n, width, right);
    default: return kIsoOk;
    }
}

uint16_t FormatBinary(const IsoFieldDefinition& d, const char* value, size_t n)
{
    // The maximum counts bits and two hexadecimal characters carry a byte: 64 bits give 64 / 8 * 2
    // = 16 characters, so at most 8 bytes of value. A shorter value is filled with '0' on the
    // left.
    const size_t width = size_t(d.maxLength) / 8 * 2;
    if (width < 2 * n) {
        Dump("TAMANHO ERRADO", value, n, d.bit);
        return kIsoWrongSize;
    }
    // Room for a maximum of 999 bits: 124 whole bytes, 248 characters, and an ending zero.
    char hex[2 * 999 / 8 + 2];
    bytes_to_hex(reinterpret_cast<const uint8_t*>(value), n, hex);
    const uint16_t r = WriteByLengthKind(d, hex, 2 * n, width, true);
    std::memset(hex, 0, sizeof hex);
    return r;
}

// The 21 characters that FormatTrack keeps at most, and a zero. It is cleared before every copy,
// so it stays terminated.
char g_trackCard[22];

// Drops a leading ';' and everything from '?' or the 0x04 byte on, then allows digits and '='
// alone. ";1234=9912?" is sent as "1234=9912", and "1234" is kept for montamsg_track_card_number.
uint16_t FormatTrack(const IsoFieldDefinition& d, const char* value, size_t n)
{
    char clean[1001];
    size_t i = 0;
    size_t m = 0;
    if (n > 0 && value[0] == ';') i = 1;
    for (; i < n && m < sizeof clean - 1; ++i) {
        const char c = value[i];
        if (c == '?' || c == 0x04) break;
        clean[m++] = c;
    }
    clean[m] = 0;
    for (size_t k = 0; k < m; ++k) {
        // A bad character ends the field without a dump of the value; the caller gets just the
        // error number.
        if (!((clean[k] >= '0' && clean[k] <= '9') || clean[k] == '=')) {
            std::memset(clean, 0, sizeof clean);
            return kIsoBadTrack;
        }
    }
    const char* eq = static_cast<const char*>(std::memchr(clean, '=', m));
    const size_t cardLength = eq ? size_t(eq - clean) : m;
    std::memset(g_trackCard, 0, sizeof g_trackCard);
    std::memcpy(g_trackCard, clean, cardLength < 21 ? cardLength : 21);
    uint16_t r;
    // The size test is made on the cleaned track, so the sentinels do not count towards the
    // maximum. The card number has been stored by then, even when the field is refused.
    if (m > d.maxLength) {
        Dump("TAMANHO ERRADO", value, n, d.bit);
        r = kIsoWrongSize;
    } else {
        r = WriteByLengthKind(d, clean, m, d.maxLength, false);
    }
    std::memset(clean, 0, sizeof clean);
    return r;
}

// Fills the room left at offset 4 without moving the cursor, as that room is counted already. With
// the switch on, 32 characters are written, and the second 16 fall on what follows the first
// bitmap: iso_reserve must have put its 16 zeros there before any other field, or that field would
// be overwritten.
void WriteBitmap()
{
    HostBuildState& s = State();
    const size_t bytes = s.secondaryBitmap ? 16 : 8;
    char hex[33];
    bytes_to_hex(s.bitmap, bytes, hex);
    std::memcpy(s.messageStart + 4, hex, 2 * bytes);
}

void StartBuild(uint8_t* out, const char* mti)
{
    HostBuildState& s = State();
    std::memset(s.bitmap, 0, sizeof s.bitmap);
    s.messageStart = out;
    std::memcpy(out, mti, 4);
    // The bitmap room is skipped, not filled: the fields start at offset 20, and the bits are
    // known for certain only after the last entry has run.
    s.cursor = out + 4 + 16;
    s.length = 4 + 16;
    s.secondaryBitmap = 0;
    // Zero means that no clock reading has been taken for this message; try_insert_request_log
    // then reads the clock itself.
    s.moment = 0;
}

// The next value of the request's variable part: it never passes 30 + the variable length (nor
// the buffer); a value missing there is empty, a value cut by that end is taken as far as it goes.
class RequestValues {
public:
    RequestValues()
    {
        const uint8_t* r = Bank().request;
        // The length is stored low byte first: 0x2C 0x01 is 300, so with the 30-byte header the
        // values end at 330.
        size_t end = kReqHeaderSize + (size_t(r[kReqVariableLength]) | size_t(r[kReqVariableLength + 1]) << 8);
        if (end > kBankPosBufferSize) end = kBankPosBufferSize;
        pos_ = kReqHeaderSize;
        end_ = end;
    }
    // Two zero bytes in a row give an empty value that still takes its turn. The pointer leads
    // into the request or, for a last value without its zero, into copy_, which dies with this
    // object: a builder must not keep it.
    const char* Next()
    {
        const char* base = reinterpret_cast<const char*>(Bank().request);
        if (pos_ >= end_) return "";
        const void* nul = std::memchr(base + pos_, 0, end_ - pos_);
        if (nul) {
            const char* value = base + pos_;
            pos_ = size_t(static_cast<const char*>(nul) - base) + 1;
            return value;
        }
        const size_t n = end_ - pos_;
        std::memcpy(copy_, base + pos_, n);
        copy_[n] = 0;
        pos_ = end_;
        return copy_;
    }
    ~RequestValues() { std::memset(copy_, 0, sizeof copy_); }

private:
    size_t pos_ = 0;
    size_t end_ = 0;
    char copy_[kBankPosBufferSize + 1] = {};
};

// Runs the template's entries; 0 or the first error.
uint16_t RunEntries(const IsoFieldBuilder* fields, int32_t count, bool traceFailure, const char* code)
{
    // Values are matched to entries purely by order: an entry of kIsoNoValue takes none, any other
    // takes the next one. Moving an entry in a template therefore changes which request value
    // reaches which field.
    RequestValues values;
    for (int32_t e = 0; e < count && e < int32_t(kIsoTemplateFieldsMax); ++e) {
        const IsoFieldBuilder& f = fields[e];
        uint16_t index = 0;
        // Bit 0 needs its own test because the search does find it, as the end entry of the
        // definition table.
        if (!find_field_def(f.bit, &index) || f.bit == 0) {
            Dump("CAMPO INDEFINIDO", &f.bit, 1, 0);
            return kIsoUndefinedField;
        }
        // The bit is set before the builder runs so that the builder can take it back with
        // iso_omit_field; set afterwards, it would announce a field that was left out.
        iso_set_bit(f.bit);
        const char* value = f.valueSource == kIsoNoValue ? nullptr : values.Next();
        const uint16_t r = f.build(value, index);
        if (r != 0) {
            if (traceFailure) {
                char text[64];
                std::snprintf(text, sizeof text, "FALHA NA MONTAGEM DA MENSAGEM ISO %.4s", code);
                DebugPrint("%s", text);
                WriteAuditText('\0', text, kMontamsgId, "monta_msg_host", __FILE__, __LINE__);
            }
            return r;
        }
    }
    return kIsoOk;
}

}  // namespace

const char* montamsg_track_card_number() { return g_trackCard; }

bool iso_bit_is_sensitive(int bit)
{
    // The chip data of bit 55 carries the track-2 equivalent (tag 57).
    return bit == 2 || bit == 35 || bit == 45 || bit == 52 || bit == 55 || bit == 122;
}

// Bit 1 is the highest bit of the first byte. Bit 35 falls in byte 34 / 8 = 4 with mask 0x80 >> 2
// = 0x20.
void iso_set_bit(int bit)
{
    if (bit >= 1 && bit <= 128) State().bitmap[(bit - 1) / 8] |= uint8_t(0x80 >> ((bit - 1) % 8));
}

void iso_clear_bit(int bit)
{
    if (bit >= 1 && bit <= 128) State().bitmap[(bit - 1) / 8] &= uint8_t(~(0x80 >> ((bit - 1) % 8)));
}

bool iso_bit_is_set(int bit)
{
    return bit >= 1 && bit <= 128 && (State().bitmap[(bit - 1) / 8] & (0x80 >> ((bit - 1) % 8))) != 0;
}

// Returns kIsoOk so that a builder can end with this call and RunEntries goes on to the next
// entry.
uint16_t iso_omit_field(uint16_t index)
{
    if (index < kIsoFieldDefinitionCount) iso_clear_bit(kIsoFieldDefinitions[index].bit);
    return kIsoOk;
}

uint16_t host_message_length() { return State().length; }

// The offset counts from the present cursor, so the span must be registered before the field is
// written and the cursor moves past it.
void mark_span_at_cursor(size_t offset, size_t length)
{
    const HostBuildState& s = State();
    if (!s.messageStart || !s.cursor || length == 0) return;
    MarkHostMessageField(s.messageStart, s.cursor + offset, int(length));
}

void mark_card_number_span(size_t n)
{
    // The signed type matters: a size_t would wrap for a short number. With a two-character length
    // prefix, 16 digits give 4 hidden characters from offset 10, leaving the first 8 and last 4
    // readable.
    const long length = n > 11 ? long(n) - 12 : long(n) - 8;
    if (length > 0) mark_span_at_cursor(10, size_t(length));
}

uint16_t monta_campo(const char* value, uint16_t n, uint16_t index)
{
    if (index >= kIsoFieldDefinitionCount) return kIsoUndefinedField;
    const IsoFieldDefinition& d = kIsoFieldDefinitions[index];
    // A null value is an empty one, not an error: a fixed numeric field then becomes all '0', a
    // fixed text field all blanks, and a variable field just its zero length.
    if (!value) n = 0;
    if (!value) value = "";
    uint16_t r = kIsoOk;
    switch (d.dataKind) {
    case kIsoNumeric:
    case kIsoAlpha:
    case kIsoAlphaNum:
    case kIsoAnyText: {
        for (size_t i = 0; i < n && r == kIsoOk; ++i) {
            if (!CharFits(d.dataKind, static_cast<unsigned char>(value[i]))) {
                Dump("DADOS INCONSISTENTES", value, n, d.bit);
                r = kIsoDataInconsistent;
            }
        }
        // PutVariable knows only the room in the buffer, so the definition's maximum has to be
        // enforced here.
        if (r == kIsoOk && n > d.maxLength) {
            Dump("TAMANHO ERRADO", value, n, d.bit);
            r = kIsoWrongSize;
        }
        if (r == kIsoOk) r = WriteByLengthKind(d, value, n, d.maxLength, d.dataKind == kIsoNumeric);
        // The chip data is hexadecimal TLV text and the last thing written: its card-number and
        // track values are masked in the audit copy, the rest stays readable.
        if (r == kIsoOk && d.bit == 55 && (d.lengthKind == kIsoLlvar || d.lengthKind == kIsoLllvar))
            MarkChipCardDataTags(State().messageStart, State().cursor - n, n, 1);
        break;
    }
    case kIsoBinary: r = FormatBinary(d, value, n); break;
    case kIsoTrack: r = FormatTrack(d, value, n); break;
    default: r = kIsoUndefinedDataKind; break;
    }
    if (r != kIsoOk) {
        char text[80];
        std::snprintf(text, sizeof text, "ERRO NA MONTAGEM DO CAMPO DO BIT %d (indice_campo = %d)", d.bit, index);
        DebugPrint("%s", text);
        WriteAuditText('\0', text, kMontamsgId, "monta_campo", __FILE__, __LINE__);
    }
    return r;
}

// Clears what an earlier message left before looking for the template, so a refused code leaves no
// field places behind. Builders run by build_request_from_template may record new places, and
// try_insert_request_log later writes the NSU, dates and time into them.
uint16_t monta_msg_host(uint16_t byMti, const char* code, uint8_t* out)
{
    HostBuildState& s = State();
    s.messageStart = out;
    ClearHostMessageFields();
    std::memset(g_trackCard, 0, sizeof g_trackCard);
    std::memset(s.bitmap, 0, sizeof s.bitmap);
    s.field7 = s.field11 = s.field12 = s.field13 = s.field64 = nullptr;
    s.moment = 0;
    uint16_t t = 0;
    if (!code || !find_msg_template(byMti, code, &t)) {
        Dump("TRN INDEFINIDA", code ? code : "", code ? strnlen(code, 4) : 0, 0);
        return kIsoNoTemplate;
    }
    const uint16_t r = build_request_from_template(kIsoRequestTemplates[t], code, out);
    if (r == kIsoOk) DebugPrint("saiu do montamsg");
    return r;
}

uint16_t build_request_from_template(const IsoRequestDefinition& def, const char* code, uint8_t* out)
{
    HostBuildState& s = State();
    StartBuild(out, def.mti);
    std::memcpy(s.processingCode, def.processingCode, sizeof s.processingCode);
    const uint16_t r = RunEntries(def.fields, def.fieldCount, true, code);
    // After an error out holds a partial message with its bitmap unwritten; the caller must look
    // at the result before sending.
    if (r != kIsoOk) return r;
    WriteBitmap();
    return kIsoOk;
}

const char* confirmation_mti(uint8_t originalCode, const char* originalPc)
{
    if (originalCode == 240) return originalPc && std::strcmp(originalPc, "000002") == 0 ? "9820" : "9202";
    if (originalCode == 112) return "9002";
    if (originalCode == 73) return "9202";
    return "0202";
}

uint16_t monta_msg_confirmacao(uint8_t originalCode, uint8_t* out, const char* originalPc)
{
    HostBuildState& s = State();
    std::memset(s.bitmap, 0, sizeof s.bitmap);
    // The hidden spans of the audit copy are this message's own: those of an earlier message
    // would hide the wrong characters, and enough of them would leave no room for the card number.
    ClearHostMessageFields();
    const char* mti = confirmation_mti(originalCode, originalPc);
    uint16_t t = 0;
    if (!find_confirmation_template(mti, &t)) {
        Dump("CONFIRMACAO INDEFINIDA", mti, 4, 0);
        return kIsoNoConfirmationTemplate;
    }
    const IsoConfirmationDefinition& def = kIsoConfirmationTemplates[t];
    StartBuild(out, def.mti);
    // Failures are not traced here under the template's name, though monta_campo still audits a
    // field that it refuses.
    const uint16_t r = RunEntries(def.fields, def.fieldCount, false, mti);
    if (r != kIsoOk) return r;
    WriteBitmap();
    return kIsoOk;
}

// A caller that fills the room later has to note the cursor before this call, which moves it past
// the zeros.
uint16_t iso_reserve(size_t n, bool secondary)
{
    if (Room() < n) {
        Dump("TAMANHO ERRADO", nullptr, 0, 0);
        return kIsoWrongSize;
    }
    PutFill('0', n);
    if (secondary) State().secondaryBitmap = 1;
    return kIsoOk;
}
