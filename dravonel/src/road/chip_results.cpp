// chip_results.cpp - the chip results of a request (see chip_results.h).
#include "chip_results.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "aux_fields.h"
#include "context.h"
#include "transaction_log.h"
#include "utilities.h"
#include "trn_parameters.h"

namespace {

// Turns the chip results a terminal reports into context texts and two bytes of the request's main
// record. The entry point takes the security text first, then hands over to the register parser.
// One walk over the tagged text stores the chip data at once and returns views of the flag
// registers. These are applied afterwards in the fixed order 04, 03, 05, whatever order they
// arrived in, so a later one overrides the flag text or reason of an earlier one.
constexpr size_t kRegisterHeader = 5;  // 2-digit number, 3-digit length

// Byte i of a register, or 0 when the register is shorter.
char At(std::string_view reg, size_t i) { return i < reg.size() ? reg[i] : '\0'; }

// A register's data into a context text of size bytes; data that do not fit are not kept.
template <size_t N>
void Keep(char (&out)[N], std::string_view data)
{
    // Cleared first, so data that do not fit leave an empty text rather than the previous value.
    // The strict comparison below keeps one zero byte as terminator.
    std::memset(out, 0, N);
    if (data.size() < N) std::memcpy(out, data.data(), data.size());
}

void SetFlagText(RequestContext& c, const char* text)
{
    std::snprintf(c.chipEntryMode, sizeof c.chipEntryMode, "%s", text);
}

struct Registers {
    std::string_view r3, r4, r5;
    bool has3 = false, has4 = false, has5 = false;
};

// Walks the registers of the text; the data registers go straight into the context.
Registers WalkRegisters(std::string_view text, RequestContext& c)
{
    Registers regs;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ';') ++pos;
        // The position never passes the end, so this unsigned subtraction cannot wrap; a lone
        // trailing ';' leaves 0 and ends the walk.
        if (text.size() - pos < kRegisterHeader) break;
        const std::string_view header = text.substr(pos, kRegisterHeader);
        if (!IsDigits(header.data(), header.size())) break;
        const int number = (header[0] - '0') * 10 + (header[1] - '0');
        // For "02003ABC" the number is 2, the length 3 and the data "ABC"; the position moves on
        // by 8.
        const size_t length = size_t((header[2] - '0') * 100 + (header[3] - '0') * 10 + (header[4] - '0'));
        pos += kRegisterHeader;
        if (length > text.size() - pos) {
            DebugPrint("REG %02d - tam:%u alem do fim (%u)", number, unsigned(length), unsigned(text.size() - pos));
            break;
        }
        const std::string_view data = text.substr(pos, length);
        pos += length;
        DebugPrint("REG %02d - tam:%u", number, unsigned(length));
        switch (number) {
        case 1:
            // Registers 01 and 02 share this field, so the last one in the text decides both the
            // data and the approver.
            Keep(c.chipData, data);
            std::strcpy(c.approver, "0");
            break;
        case 2:
            Keep(c.chipData, data);
            Keep(c.register02, data);
            std::strcpy(c.approver, "1");
            break;
        case 3:
            // Only a view into the text is kept; it must be used while the request bytes are
            // unchanged. A repeated register replaces the earlier view.
            regs.r3 = data;
            regs.has3 = true;
            break;
        case 4:
            regs.r4 = data;
            regs.has4 = true;
            break;
        case 5:
            regs.r5 = data;
            regs.has5 = true;
            break;
        default:
            DebugPrint("REG INDEFINIDO %02d - tam:%u", number, unsigned(length));
            break;
        }
    }
    return regs;
}

void SetReason(RequestContext& c, char reason)
{
    c.chipDecision[0] = reason;
    c.chipDecision[1] = '\0';
}

}  // namespace

int ParamsEMV(const uint8_t* request, size_t size)
{
    ValueCursor values(request, size);
    std::string_view text;
    if (!values.Tagged("DPCHIP:", 0, &text) || text.empty()) return 0;
    BankModule& b = Bank();
    RequestContext& c = b.context;
    uint8_t* main = b.requestLog.main;
    const Registers regs = WalkRegisters(text, c);

    if (regs.has4) {
        const std::string_view r4 = regs.r4;
        if (!r4.empty()) SetReason(c, r4[0]);
        if (At(r4, 0) == '2') SetFlagText(c, At(r4, 2) == '1' ? "059" : "051");
        // The suffix goes after the text just set or, when the first byte is not '2', after what
        // the context already held. Data "210" give reason '2' and the text "051?1?".
        const size_t n = strnlen(c.chipEntryMode, sizeof c.chipEntryMode - 1);
        std::snprintf(c.chipEntryMode + n, sizeof c.chipEntryMode - n, "?%c?", At(r4, 1) == '1' ? '1' : '0');
    }
    if (regs.has3) {
        const std::string_view r3 = regs.r3;
        if (r3.size() >= 11) {
            c.panSequence[0] = r3[9];
            c.panSequence[1] = r3[10];
            c.panSequence[2] = '\0';
        }
        // Replaces the whole flag text, including the suffix register 04 added.
        if (At(r3, 2) == '1' || At(r3, 2) == '2') SetFlagText(c, "801");
        Keep(c.register03Prefix, r3.substr(0, 3));
    }
    if (regs.has5) {
        const std::string_view r5 = regs.r5;
        if (r5.size() >= 2) {
            // Overrides the reason taken from register 04, hence register 05 comes last.
            SetReason(c, r5[1]);
            if (r5[1] == '1') SetFlagText(c, At(r5, 3) == '1' ? "059" : "051");
        }
    }

    c.chipFlag = 1;
    main[kLogChipFlag] = 1;
    c.entryMode = '1';
    if (regs.has4) {
        // Stored as a number, not a digit. Without register 04 the final flag text decides, so
        // this must follow the register handling above.
        if (regs.r4.size() >= 2) main[kLogSignatureLine] = uint8_t(regs.r4[1] - '0');
    } else if (std::strncmp(c.chipEntryMode, "028", 3) == 0) {
        main[kLogSignatureLine] = 1;
    }

    if (debug_switch()) {
        std::string_view version;
        if (values.Tagged("VRSCLI:", 0, &version))
            DebugPrint("VRSCLI:%.*s;", int(version.size() < 64 ? version.size() : 64), version.data());
        DebugPrint("ParamsEMV:\nEMV_Dados    = [tam:%u]\nEMV_Flag     = [%s]\nEMV_PanSeq   = [%s]\nEMV_QuemAprv = "
                   "[%s]\nEMV_Motivo   = [%s]\n\nAssinaturaPapel:[%d]\n",
                   unsigned(strnlen(c.chipData, sizeof c.chipData)), c.chipEntryMode, c.panSequence, c.approver,
                   c.chipDecision, int(main[kLogSignatureLine]));
    }
    return 1;
}

int read_chip_results(const uint8_t* request, size_t size)
{
    RequestContext& c = Bank().context;
    ValueCursor values(request, size);
    std::string_view security;
    if (values.Tagged("CSEG:", 0, &security)) {
        security = security.substr(0, security.find(';'));
        const size_t n = security.size() < 10 ? security.size() : 10;
        // The whole field is cleared so that a shorter code leaves no tail of an earlier one;
        // without the tag the field is not touched.
        std::memset(c.securityCode, 0, sizeof c.securityCode);
        std::memcpy(c.securityCode, security.data(), n);
    }
    // A result of 0 speaks only of the chip text: the security code may still have been replaced.
    return ParamsEMV(request, size);
}
