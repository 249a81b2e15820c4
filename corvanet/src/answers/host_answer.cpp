// host_answer.cpp - the host message parser, the response table and the captures of the answers.
#include "host_answer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_fields.h"
#include "aux_routines.h"
#include "company_entry.h"
#include "console_status.h"
#include "crash_point.h"
#include "kill_points.h"
#include "host_answer_hooks.h"
#include "host_answer_reply.h"
#include "host_answer_rules.h"
#include "kept_answers.h"
#include "montamsg_tables.h"
#include "nbibllog.h"
#include "nv_memory.h"
#include "pos_intake.h"
#include "pos_reply.h"
#include "request_routing.h"
#include "terminal_trn_table.h"
#include "trace_routing.h"

namespace {

const char kAuditId[] = "corvanet/resposta";
const char kAuditHostIn = '4';

// The one work area shared by the parser, the captures and the handlers. The field slots and
// messageRest point into its received buffer rather than copying from it, so they hold only until
// that buffer is wiped or filled again.
HostAnswerWork g_work = {};
// The most bytes of an answer the received buffer has held since it was last wiped.
size_t g_receivedHigh = 0;

// The work area's text and receipt buffers hold their used bytes (and a terminator) and zero
// bytes beyond: every writer appends behind the used length, and a writer that starts a buffer
// again wipes what it held. A wipe of the used part is then a wipe of the whole buffer.
void WipeUsed(void* buffer, size_t size, size_t used)
{
    // One byte more than the used length takes the terminator too. With size 10, a used length of
    // 4 wipes 5 bytes; a used length of 10 or more wipes the 10 and stops at the buffer's end.
    NV_MemWipe(buffer, used < size ? used + 1 : size);
}

void WipeReceived()
{
    HostAnswerWork& w = g_work;
    // The larger of the two lengths counts because ReportUnknownMti packs the message in place and
    // lowers receivedLength; going by that alone would leave the tail of the original message
    // behind.
    WipeUsed(w.received, sizeof w.received, g_receivedHigh > w.receivedLength ? g_receivedHigh : w.receivedLength);
    g_receivedHigh = 0;
}

void Audit(const char* function, int line, const char* text)
{
    WriteAuditText('\0', text, kAuditId, function, __FILE__, line);
}

// Copies at most room characters of the field and a terminator.
void CopyField(char* out, size_t room, const char* field, uint16_t length)
{
    // A null field is taken as an empty one and gives an empty string. The terminator comes after
    // the room, so out must hold room + 1 bytes.
    size_t n = field ? length : 0;
    if (n > room) n = room;
    if (n) std::memcpy(out, field, n);
    out[n] = '\0';
}

// A fixed log field from the answer: at most its width, the rest zero bytes.
void SetLogField(char* to, size_t width, const char* field, uint16_t length)
{
    // A field that fills the whole width has no terminator, so whoever reads it must go by the
    // width. Clearing first keeps the tail of a longer earlier value from showing behind a shorter
    // one.
    std::memset(to, 0, width);
    size_t n = field ? length : 0;
    if (n > width) n = width;
    if (n) std::memcpy(to, field, n);
}

// Compares with the code in the log record, which CaptureResponseCode replaces with the answer's
// bit 39. The walk goes in ascending bit order, so the captures of bits 48 and 62 already see the
// answer's code here.
bool LogCodeIs(const char* code)
{
    return std::memcmp(g_work.log.responseCode, code, 2) == 0;
}

// The response table has no capture for bit 3, so this compares the processing code of the record
// TakeExchange read, not the one the answer carries.
bool ProcessingCodeIs(const char* code)
{
    return std::memcmp(g_work.log.processingCode, code, 6) == 0;
}

// ----- captures -------------------------------------------------------------------------------

int CaptureLocalTime(const char* f, uint16_t n)
{
    SetLogField(g_work.log.time, sizeof g_work.log.time, f, n);
    return 0;
}
int CaptureLocalDate(const char* f, uint16_t n)
{
    SetLogField(g_work.log.date, sizeof g_work.log.date, f, n);
    return 0;
}
int CaptureSettlementDate(const char* f, uint16_t n)
{
    // The date of bit 15 is kept in the record's preDated field and replaces what the record held
    // there when it was read.
    SetLogField(g_work.log.preDated, sizeof g_work.log.preDated, f, n);
    return 0;
}
int CaptureAuthorisationCode(const char* f, uint16_t n)
{
    SetLogField(g_work.log.authorisation, sizeof g_work.log.authorisation, f, n);
    return 0;
}
int CaptureHostReference(const char* f, uint16_t n)
{
    // At most 9 characters fit in the record and in the answer block: a longer bit 127 (possible
    // on a denial) is cut.
    SetLogField(g_work.log.hostNsu, sizeof g_work.log.hostNsu, f, n);
    return 0;
}
int CaptureTerminalId(const char* f, uint16_t n)
{
    CopyField(g_work.terminalId, 8, f, n);
    // WalkAnswerBitmap does not look at what a capture returns, so this 1 and the 0 of the others
    // make no difference to the walk.
    return 1;
}
int CaptureEstablishment(const char* f, uint16_t n)
{
    CopyField(g_work.establishment, 15, f, n);
    return 0;
}

// Puts bit 39 in the work area and in the log record and chooses the text to display. It has to
// run before the captures that ask LogCodeIs, which the ascending walk ensures.
int CaptureResponseCode(const char* f, uint16_t n)
{
    CopyField(g_work.responseCode, 2, f, n);
    SetLogField(g_work.log.responseCode, 2, g_work.responseCode, uint16_t(std::strlen(g_work.responseCode)));
    const char* text = ResponseCodeDisplayText(g_work.responseCode);
    // Code 58 gets a closer text from the request itself: the record's processing code is tried
    // first, then its transaction code. With neither matching, the text of the table stays.
    if (std::strcmp(g_work.responseCode, "58") == 0) {
        const uint8_t code = g_work.log.code;
        if (ProcessingCodeIs("900800")) text = "58 C.Barra inval";
        else if (code == 0x10 || code == 0x11) text = "58 Excede n. pre";
        else if (code == 0x19 || code == 0x1A) text = "58 Pre inexist. ";
    }
    // This is only the first choice of text: bit 62 is walked later and its capture may put the
    // host's own text in its place.
    SetDisplayText(text, std::strlen(text));
    return 0;
}

// For the 9310 answer: the code goes to the work area only, while the log record's code and the
// display text stay as they were.
int CaptureResponseCodeOnly(const char* f, uint16_t n)
{
    CopyField(g_work.responseCode, 2, f, n);
    return 0;
}

// Only the first three characters decide. A short or unknown value becomes kNetworkCodeOther,
// which stays distinct from the kNetworkCodeNone that ClearWorkArea sets and that remains when the
// answer has no bit 70.
int CaptureNetworkCode(const char* f, uint16_t n)
{
    if (f && n >= 3 && std::memcmp(f, "001", 3) == 0) g_work.networkCode = kNetworkCode001;
    else if (f && n >= 3 && std::memcmp(f, "002", 3) == 0) g_work.networkCode = kNetworkCode002;
    else g_work.networkCode = kNetworkCodeOther;
    return 0;
}

// Builds 19 characters: the record's document in nine, zeros to its left, then the original date
// and time in ten. Document 1234 with MMDD 0315 and time 142530 gives 0000012340315142530.
int CaptureOriginalData(const char* f, uint16_t n)
{
    char* out = g_work.originalData;
    std::memset(out, '0', 19);
    out[19] = '\0';
    char document[10];
    LogTextOf(g_work.log.document, sizeof g_work.log.document, document);
    SetOriginalDocument(document);
    // Offset 10 skips the MTI (4) and the NSU (6); the ten characters taken are MMDD and hhmmss. A
    // field under 20 characters leaves the zeros put there above.
    if (f && n >= 20) std::memcpy(out + 9, f + 10, 10);
    // MTI (4), NSU (6), MMDD (4), hhmmss (6), then the 11-character acquirer field whose first six
    // characters identify the institution.
    std::memset(g_work.originalInstitution, 0, sizeof g_work.originalInstitution);
    // The institution is characters 20 to 25, so the field must have at least 26; a shorter one
    // leaves it cleared.
    if (f && n >= 26) std::memcpy(g_work.originalInstitution, f + 20, 6);
    return 0;
}

// The first character of the field says what the rest is, and each kind fills a different part of
// the work area. An empty field changes nothing.
int CaptureBit62(const char* f, uint16_t n)
{
    if (!f || n == 0) return 0;
    HostAnswerWork& w = g_work;
    switch (f[0]) {
    case 'F':
        // Only the flag is set: the receipt text itself stays in the received buffer and the
        // display text is left alone. Any code but 00 and 87 leaves the flag at 0.
        if (LogCodeIs("00") || LogCodeIs("87")) w.hostSendsReceipt = 1;
        break;
    case 'T':
        // For this processing code denied with 51, the text goes to the balance text alone and the
        // display keeps what CaptureResponseCode chose. A field of three characters or fewer takes
        // the other branch.
        if (ProcessingCodeIs("183000") && LogCodeIs("51") && n > 3) {
            CopyField(w.balanceText, kBalanceTextRoom, f + 1, uint16_t(n - 1));
        } else {
            SetDisplayText(f + 1, size_t(n - 1));
            // A text of up to 16 characters is kept as the balance text as well. With n at 17 the
            // text has 16 and goes to both; with n at 18 it is only displayed.
            if (n - 1 <= 16) CopyField(w.balanceText, kBalanceTextRoom, f + 1, uint16_t(n - 1));
        }
        break;
    case 'S': {
        NV_MemWipe(w.hostReceipt, w.hostReceiptLength);  // what an earlier capture left
        CopyField(w.hostReceipt, kHostReceiptRoom, f + 1, uint16_t(n - 1));
        // The copy takes the bytes as they come, while the length is counted up to the first zero
        // byte, so the two can differ.
        w.hostReceiptLength = uint16_t(std::strlen(w.hostReceipt));
        // What came after a zero byte is never part of the text.
        const size_t copied = size_t(n - 1) < kHostReceiptRoom ? size_t(n - 1) : kHostReceiptRoom;
        // WipeUsed goes by hostReceiptLength and would not reach bytes behind it. For ten bytes
        // copied with a zero at index 4, the length is 4 and the six bytes from index 4 on are
        // wiped here.
        if (copied > w.hostReceiptLength) NV_MemWipe(w.hostReceipt + w.hostReceiptLength, copied - w.hostReceiptLength);
        SetDisplayText(f + 1, size_t(n - 1));
        break;
    }
    case 'A':
        // The character after the letter is the mark, so a lone A is ignored. The mark goes
        // straight into the record's image, followed by a space, and the text to display starts at
        // the third character.
        if (n >= 2) {
            w.extraAuthorisation = f[1];
            uint8_t* mark = w.log.image + kLogOffsetAuthorisationMark;
            mark[0] = uint8_t(f[1]);
            mark[1] = ' ';
            SetDisplayText(f + 2, size_t(n - 2));
        }
        break;
    case ' ': {
        const char* text = f + 1;
        const size_t rest = size_t(n - 1);
        // The part before the separator is the message, the part behind it the rest. For a text
        // ABC, separator, DE: rest is 6, upTo is 3, and messageRest points at DE with length 2.
        const void* sep = std::memchr(text, kBit62Separator, rest);
        const size_t upTo = sep ? size_t(static_cast<const char*>(sep) - text) : rest;
        // A longer message is cut to the fixed width and a shorter one is padded with the spaces
        // set below; it has no terminator of its own from here.
        const size_t take = upTo < kMessageTextSize ? upTo : kMessageTextSize;
        std::memset(w.messageText, ' ', kMessageTextSize);
        std::memcpy(w.messageText, text, take);
        // A separator that is the last character has nothing behind it, so it counts as no rest.
        // The pointer otherwise goes into the received buffer and must not be used once
        // WipeResponseBuffers has run.
        if (sep && upTo + 1 < rest) {
            w.messageRest = text + upTo + 1;
            w.messageRestLength = uint16_t(rest - upTo - 1);
        } else {
            w.messageRest = nullptr;
            w.messageRestLength = 0;
        }
        break;
    }
    default:  // 'M' and anything else: nothing
        break;
    }
    return 0;
}

// Bit 48 of the 0110 answer has two uses, told apart by the response code: on 00 it may bring a
// reference, on 77 it is handed on as a referral. With other codes it is ignored.
int CaptureAuthorisationExtra(const char* f, uint16_t n)
{
    // More than eight characters are needed because the letter P comes before the eight of the
    // reference, nine in all.
    if (LogCodeIs("00") && f && n > 8 && f[0] == 'P') {
        char* ref = reinterpret_cast<char*>(g_work.log.image + kLogOffsetPreAuthReference);
        std::memcpy(ref, f + 1, 8);
        ref[8] = '\0';
    } else if (LogCodeIs("77")) {
        AnswerHooks().referral(f, n);
    }
    return 1;
}

int CaptureReferral(const char* f, uint16_t n)
{
    return AnswerHooks().referral(f, n);
}
int CaptureProbeRecord(const char* f, uint16_t n)
{
    return AnswerHooks().probeRecord(f, n);
}
int CaptureReceiptLines(const char* f, uint16_t n)
{
    return AnswerHooks().receiptLines(f, n);
}

// The constant table needs a plain function to point at; the hook behind it is looked up when the
// answer is handled, not when the table is built.
void TableLoadAnswer()
{
    AnswerHooks().tableLoadAnswer();
}
void ProbeAnswer()
{
    AnswerHooks().probe();
}

// ----- the tables -------------------------------------------------------------------------------

#define P(bit) {bit, nullptr}
// C gives a bit its capture, P lists a bit with none. Listing a bit does not make it required: the
// walk passes over bits absent from the answer, and required fields are checked in
// ConsisteCamposObrigatorios and trata_msg_host.
#define C(bit, fn) {bit, fn}

// The number behind each handler is its count of pairs and has to follow any change to the list:
// the walk reads no further than it, so with a count one too low the last pair, often bit 127,
// would not be captured.
const IsoResponseDefinition kL0503Responses[kL0503ResponseCount] = {
    {"0810", TableLoadAnswer, 14,
     {P(1), P(3), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), P(32), C(39, CaptureResponseCode),
      P(41), C(42, CaptureEstablishment), P(47), P(48), C(70, CaptureNetworkCode), C(127, CaptureHostReference)}},
    {"0210", trata_resp_200, 19,
     {P(1), P(3), P(4), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      P(32), C(38, CaptureAuthorisationCode), C(39, CaptureResponseCode), C(41, CaptureTerminalId),
      C(42, CaptureEstablishment), P(47), C(48, CaptureReferral), P(49), P(55), C(62, CaptureBit62),
      C(127, CaptureHostReference)}},
    {"0410", trata_resp_400, 15,
     {P(1), P(3), P(4), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), P(32),
      C(39, CaptureResponseCode), P(41), C(42, CaptureEstablishment), C(62, CaptureBit62), C(90, CaptureOriginalData),
      C(127, CaptureHostReference)}},
    {"0430", trata_resp_420, 13,
     {P(1), P(3), P(4), P(7), P(11), P(12), P(13), P(32), P(39), P(41), P(42), P(90), P(127)}},
    {"9310", TrataResp9300, 13,
     {P(1), P(3), P(4), P(7), P(11), P(12), P(13), P(32), C(39, CaptureResponseCodeOnly), P(41), P(42), P(90),
      P(127)}},
    {"0600", ProbeAnswer, 11,
     {P(1), P(3), P(4), P(7), P(11), P(12), P(13), P(41), P(42), C(125, CaptureProbeRecord), P(127)}},
    {"9070", trata_resp_9060, 11,
     {P(1), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      C(39, CaptureResponseCode), P(41), C(42, CaptureEstablishment), C(62, CaptureReceiptLines),
      C(127, CaptureHostReference)}},
    {"0110", trata_resp_100, 18,
     {P(1), P(3), P(4), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      P(32), C(38, CaptureAuthorisationCode), C(39, CaptureResponseCode), C(41, CaptureTerminalId),
      C(42, CaptureEstablishment), C(48, CaptureAuthorisationExtra), P(49), P(55), C(62, CaptureBit62),
      C(127, CaptureHostReference)}},
    {"0230", trata_resp_200, 17,
     {P(1), P(3), P(4), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      P(32), C(38, CaptureAuthorisationCode), C(39, CaptureResponseCode), C(41, CaptureTerminalId),
      C(42, CaptureEstablishment), P(49), C(62, CaptureBit62), C(127, CaptureHostReference)}},
    {"9210", TrataResp9200, 18,
     {P(1), P(3), P(4), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      P(32), C(38, CaptureAuthorisationCode), C(39, CaptureResponseCode), C(41, CaptureTerminalId),
      C(42, CaptureEstablishment), P(49), P(55), C(62, CaptureBit62), C(127, CaptureHostReference)}},
    {"9510", TrataResp9500, 11,
     {P(1), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(15, CaptureSettlementDate),
      C(39, CaptureResponseCode), P(41), C(42, CaptureEstablishment), C(62, CaptureReceiptLines),
      C(127, CaptureHostReference)}},
    {"9610", TrataRespBaixaOs, 10,
     {P(1), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(39, CaptureResponseCode), P(41),
      C(42, CaptureEstablishment), C(62, CaptureBit62), C(127, CaptureHostReference)}},
    {"9090", trata_resp_9080, 12,
     {P(1), P(2), P(3), P(7), P(11), C(12, CaptureLocalTime), C(13, CaptureLocalDate), C(39, CaptureResponseCode),
      P(41), C(42, CaptureEstablishment), C(62, CaptureBit62), C(127, CaptureHostReference)}},
};

#undef P
#undef C

// Texts as the terminal shows them (Latin-1; \xE7 c-cedilla, \xE3 a-tilde, \xE1 a-acute).
const ResponseCodeText kL0503Codes[kL0503ResponseCodeCount] = {
    {"00", "Transacao Aprov."}, {"01", "Refer to card i."}, {"03", "03 Estab. Inval."},
    {"05", "05 Nao Autoriz. "}, {"06", "Erro "},            {"09", "Trn em andamento"},
    {"12", "12 Trans. Inval."}, {"13", "13 Valor Inval. "}, {"14", "14 Cartao Inval."},
    {"15", "15 Inst nao cad."}, {"19", "19 Refaca Trans."}, {"30", "Erro de formato "},
    {"31", "Bco n pert a red"}, {"38", "Exc. nro tentat."}, {"41", "Cartao extraviad"},
    {"43", "Cartao roubado  "}, {"51", "Saldo insuficie."}, {"52", "CC nao cadastrad"},
    {"54", "Cartao vencido  "}, {"55", "Senha incorreta "}, {"56", "Cartao s registr"},
    {"57", "Trn n permitida "}, {"58", "58 Nao autoriz. "}, {"60", "60 Ligue cartao "},
    {"61", "61 Excede Limite"}, {"73", "Timeout"},          {"75", "Allowable number"},
    {"76", "Invalid to acco."}, {"77", "Invalid from ac."}, {"78", "Invalid account "},
    {"79", "Trn n permitida "}, {"80", "Trn n Existe bas"}, {"81", "Transa\xE7\xE3o Estorn"},
    {"82", "Chave Cripto Inv"}, {"83", "Time-out"},         {"84", "Invalid authoriz"},
    {"85", "Not Declined"},     {"86", "Transa\xE7\xE3o Desf. "}, {"87", "Aprova\xE7\xE3o saldo "},
    {"89", "Msg Enviada HOST"}, {"90", "Fecham. Cont\xE1" "bil"}, {"91", "Inst. S Comunic "},
    {"96", "Erro de sistema "},
};

const HostResponseTables kL0503Tables = {"L0503", kL0503Responses, kL0503ResponseCount, kL0503Codes,
                                         kL0503ResponseCodeCount};
// Tables put in place by SetHostResponseTables; null: the module's own, by its answer rules.
const HostResponseTables* g_override = nullptr;

// Looked up on each use, so a table set by SetHostResponseTables counts at once and a null one
// goes back to the answer rules.
const HostResponseTables& Tables()
{
    return g_override ? *g_override : AnswerRules().responseTables();
}

// definitionIndex is a position in the tables it was found in. Changing the tables between
// FindResponseDefinition and this call would make it name another entry.
const IsoResponseDefinition& CurrentDefinition()
{
    return Tables().entries[g_work.definitionIndex];
}

// ----- parsing ---------------------------------------------------------------------------------

bool IsAsciiDigit(uint8_t c)
{
    return c >= '0' && c <= '9';
}

bool BitSet(const uint8_t* bitmap, int bit)
{
    // Bits are numbered from 1, the highest bit of the first byte first. Bit 39 gives i = 38: byte
    // 4, mask 0x80 >> 6 = 0x02.
    const int i = bit - 1;
    return (bitmap[i / 8] & (0x80 >> (i % 8))) != 0;
}

// Clears the work area at the start of a message (the received buffer kept). The network code is
// cleared too: an answer without bit 70 must not be taken for the previous answer's code.
void ClearWorkArea()
{
    HostAnswerWork& w = g_work;
    w.networkCode = kNetworkCodeNone;
    // Each of these buffers is wiped before its length is set to 0, since WipeUsed goes by that
    // length; the other way round would wipe a single byte and leave the last message's text.
    WipeUsed(w.referralText, sizeof w.referralText, w.referralLength);
    w.referralLength = 0;
    WipeUsed(w.hostReceipt, sizeof w.hostReceipt, w.hostReceiptLength);
    w.hostReceiptLength = 0;
    WipeUsed(w.receipt, sizeof w.receipt, w.receiptLength);
    w.receiptLength = 0;
    for (int i = 0; i < 2; ++i) WipeUsed(w.textCopy[i], sizeof w.textCopy[i], w.textCopyLength[i]);
    w.textCopyLength[0] = w.textCopyLength[1] = 0;
    NV_MemWipe(Module().exchange.reply, sizeof Module().exchange.reply);
    w.displayLength = 0;
    std::memset(w.displayText, 0, sizeof w.displayText);
    std::memset(w.responseCode, 0, sizeof w.responseCode);
    w.hostSendsReceipt = 0;
    std::memset(w.messageText, ' ', sizeof w.messageText);
    // This pointed into the received buffer, which holds a new message by now.
    w.messageRest = nullptr;
    w.messageRestLength = 0;
    std::memset(w.balanceText, 0, sizeof w.balanceText);
    NV_MemWipe(w.maskedCard, sizeof w.maskedCard);
    std::memset(w.terminalNumber, 0, sizeof w.terminalNumber);
    std::memset(w.requestDate, 0, sizeof w.requestDate);
    std::memset(w.requestTime, 0, sizeof w.requestTime);
    std::memset(w.requestMti, 0, sizeof w.requestMti);
    w.origin = w.r11 = w.exchangeCode = 0;
    std::memset(w.emvKey, 0, sizeof w.emvKey);
    std::memset(w.companyCode, 0, sizeof w.companyCode);
    std::memset(w.nsu, 0, sizeof w.nsu);
    std::memset(w.terminalId, 0, sizeof w.terminalId);
    std::memset(w.establishment, 0, sizeof w.establishment);
    std::memset(w.originalData, 0, sizeof w.originalData);
    std::memset(w.originalInstitution, 0, sizeof w.originalInstitution);
    std::memset(w.cancelledReference, 0, sizeof w.cancelledReference);
    NV_MemWipe(w.logImage, sizeof w.logImage);
    NV_MemWipe(w.complementImage, sizeof w.complementImage);
    NV_MemWipe(&w.log, sizeof w.log);
    NV_MemWipe(&w.complement, sizeof w.complement);
    w.haveLog = 0;
    w.establishmentIndex = -1;
    w.extraAuthorisation = ' ';
    // Stands for a message without a header; ParseFrameHead replaces it only when the message
    // brings one.
    std::memcpy(w.header, "000", 4);
    w.headerLength = 0;
    std::memset(w.mti, 0, sizeof w.mti);
    std::memset(w.bitmap, 0, sizeof w.bitmap);
    w.bitmapLength = 0;
    w.cursor = 0;
    std::memset(w.fields, 0, sizeof w.fields);
    w.definitionIndex = 0;
}

// Header, MTI and bitmap. False (with the reason) when the message is too short for them or the
// bitmap is not hexadecimal.
bool ParseFrameHead(const char** why)
{
    // Reads the head in the order it arrives, moving a local position forward. The cursor and the
    // bitmap length are set only at the end, so a head refused halfway leaves the bitmap length 0
    // and the split refuses it.
    HostAnswerWork& w = g_work;
    uint8_t* m = w.received;
    const size_t length = w.receivedLength;
    if (length < 3) {
        *why = "Mensagem do host curta";
        return false;
    }
    // Three EBCDIC digits at the start are the beginning of the MTI, so there is no header. The
    // mask turns them into ASCII in the received buffer itself: 0xF8 & 0x3F = 0x38, the character
    // 8.
    if (m[0] >= 0xF0 && m[0] <= 0xF9 && m[1] >= 0xF0 && m[1] <= 0xF9 && m[2] >= 0xF0 && m[2] <= 0xF9) {
        for (int i = 0; i < 3; ++i) m[i] = uint8_t(m[i] & 0x3F);
        w.headerLength = 0;
    } else if (IsAsciiDigit(m[0]) && IsAsciiDigit(m[1]) && IsAsciiDigit(m[2])) {
        w.headerLength = 0;
    } else {
        // A start that is not three digits is a header of three bytes, with the MTI right behind
        // it.
        std::memcpy(w.header, m, 3);
        w.header[3] = '\0';
        w.headerLength = 3;
    }
    size_t at = w.headerLength;
    // Four characters of MTI and sixteen of hexadecimal for the eight bytes of the first bitmap
    // must be there before they are read.
    if (length < at + 4 + 16) {
        *why = "Mensagem do host curta";
        return false;
    }
    std::memcpy(w.mti, m + at, 4);
    w.mti[4] = '\0';
    at += 4;
    if (AsciiToBcd(w.bitmap, reinterpret_cast<const char*>(m + at), 16) != 0) {
        *why = "Bitmap invalido";
        return false;
    }
    at += 16;
    uint16_t bitmapLength = 8;
    // The highest bit of the first byte is bit 1, which announces a second bitmap of another
    // sixteen characters.
    if (w.bitmap[0] & 0x80) {
        if (length < at + 16 || AsciiToBcd(w.bitmap + 8, reinterpret_cast<const char*>(m + at), 16) != 0) {
            *why = "Bitmap invalido";
            return false;
        }
        at += 16;
        bitmapLength = 16;
    }
    // Only a bitmap read whole is given a length: the split refuses any other.
    w.bitmapLength = bitmapLength;
    // The first field starts here: at 23 with a three-byte header and one bitmap (3 + 4 + 16), at
    // 36 without header and with two bitmaps (4 + 16 + 16).
    w.cursor = at;
    return true;
}

// The splitter's work; quiet: no consistency prints (the audit copy's pre-split).
bool g_quietSplit = false;

void ConsistencyError(const char* text, uint8_t bit)
{
    if (!g_quietSplit) PrintConsistencyError(text, &bit, 1, false);
}

// The audit record of the answer: the frame's head (when the message came in a frame) and the
// message, the masked fields moved behind the head.
void WriteAnswerAudit(AuditField* fields, int count)
{
    HostAnswerWork& w = g_work;
    // Zero when the message came through HandleHostMessage; then nothing goes before the message
    // and the offsets do not move.
    const size_t head = w.frameHeadLength;
    static uint8_t frame[kHostFrameHeadSize + kHostAnswerBufferSize];
    std::memcpy(frame, w.frameHead, head);
    std::memcpy(frame + head, w.received, w.receivedLength);
    // The offsets were counted from the start of the message. This changes the caller's own array,
    // so it can be used for one record only.
    for (int i = 0; i < count; ++i) fields[i].offset = uint16_t(fields[i].offset + head);
    WriteAuditEx(kAuditHostIn, frame, uint16_t(head + w.receivedLength), fields, count, kAuditId, "trata_msg_host",
                 __FILE__, __LINE__);
    // The copy holds the card data unmasked and the buffer is static, so it would otherwise remain
    // until the next answer.
    NV_MemWipe(frame, head + w.receivedLength);
}

// The audit copy of the answer with its card data masked (see the header). Only an answer whose
// head was read, whose fields were all split, whose MTI is one the module answers and whose
// fields end where the message ends (the bitmap's last bit, never split, may own what is left)
// shows its fields: then bit 2 keeps its first six and last four digits, bits 35, 45 and 52
// and any bytes behind the last field are masked. Any other answer is audited with every byte
// behind its MTI masked: a bitmap misread (bad secondary, an EBCDIC header read as the MTI, a
// secondary made of card digits) puts every field in the wrong place, card data included.
void AuditAnswer(bool headRead)
{
    HostAnswerWork& w = g_work;
    const size_t length = w.receivedLength;
    AuditField fields[kAuditMaxFields];
    int count = 0;
    bool clean = false;
    if (headRead) {
        // The split done here is only a trial for the masking: the cursor is put back and the
        // slots are cleared afterwards, so that trata_msg_host splits the message from the same
        // place.
        const size_t start = w.cursor;
        g_quietSplit = true;
        // The length test comes first because the difference is cast to an unsigned 16-bit number.
        // A null index lets the MTI be looked up without changing definitionIndex.
        clean = start <= length && AnalisaMensagemIsoHost(w.bitmapLength, uint16_t(length - start)) == 1 &&
                FindResponseDefinition(w.mti, nullptr) == 1;
        g_quietSplit = false;
        if (clean && w.cursor < length) {
            // Bytes left over are accepted only if the bitmap's last bit is set, 64 or 128, since
            // the split leaves that field out. They are masked in either case.
            clean = BitSet(w.bitmap, 8 * w.bitmapLength);
            fields[count++] = {uint16_t(w.cursor), uint16_t(length - w.cursor)};
        }
        if (clean) {
            static const int kSensitive[] = {2, 35, 45, 52};
            for (int bit : kSensitive) {
                const HostFieldSlot& s = w.fields[bit];
                if (!s.data || s.length == 0) continue;
                // The slots point into the received buffer, so the difference of the two pointers
                // is the field's offset in the message.
                uint16_t offset = uint16_t(reinterpret_cast<const uint8_t*>(s.data) - w.received);
                uint16_t n = s.length;
                // A card number keeps its first six and last four digits; a bit 2 holding
                // anything but digits (a track, say) is masked whole.
                if (bit == 2 && IsDigits(s.data, n)) {
                    // With ten digits or fewer, the first six and the last four already cover the
                    // whole number. With 16 digits, the mask below starts at the seventh and
                    // covers six.
                    if (n <= 10) continue;
                    offset = uint16_t(offset + 6);
                    n = uint16_t(n - 10);
                }
                // There can be five entries at most, the leftover bytes and the four bits above,
                // and kAuditMaxFields must have room for them.
                fields[count++] = {offset, n};
            }
        }
        w.cursor = start;
        std::memset(w.fields, 0, sizeof w.fields);
    }
    if (!clean) {
        // Discards the entry for the leftover bytes, which may have been added before the message
        // was found not clean; the single mask below covers them.
        count = 0;
        // The position is held to the message's length, so that a message ending within its header
        // or MTI gives no entry and the subtraction cannot go below zero.
        const size_t afterMti = size_t(w.headerLength) + 4 < length ? size_t(w.headerLength) + 4 : length;
        if (length > afterMti) fields[count++] = {uint16_t(afterMti), uint16_t(length - afterMti)};
    }
    WriteAnswerAudit(fields, count);
}

// Step 5: the message's printable characters, the first 20 as operator message.
void ReportUnknownMti()
{
    HostAnswerWork& w = g_work;
    PrintConsistencyError("COD.RESPOSTA INDEFINIDO", w.mti, 4, false);
    size_t out = 0;
    // Packs the printable bytes to the front in place; out never gets ahead of i, so no byte is
    // overwritten before it is read. Whatever stays behind the new end is wiped through
    // g_receivedHigh.
    for (size_t i = 0; i < w.receivedLength; ++i)
        if (w.received[i] >= 0x20) w.received[out++] = w.received[i];
    const size_t end = out;
    if (out < sizeof w.received) w.received[out] = 0;
    w.receivedLength = uint16_t(end);
    char text[21];
    const size_t n = end < 20 ? end : 20;
    std::memcpy(text, w.received, n);
    text[n] = '\0';
    WriteFrontEndMessage(kAuditId, "trata_msg_host", __FILE__, __LINE__, text);
}

bool FieldIs(int bit, const char* value)
{
    // The length must match as well, so a field that merely begins with the value does not count,
    // nor does an absent one.
    const HostFieldSlot& s = g_work.fields[bit];
    const size_t n = std::strlen(value);
    return s.data && s.length == n && std::memcmp(s.data, value, n) == 0;
}

// A refusal of a request whose record cannot be read now: a refused answer is never reversed, so
// its exchange leaves the time-out table (whose time-out would reverse it) and the refusal is kept
// for the reversal pass, which finishes the record with the host's code once it reads. The
// terminal hears "Servico indisp.": the refusal's own reply is built from the record; the header
// comes from the exchange, the establishment and the terminal's last transaction (its NID), and
// without them the terminal hears nothing and ends the transaction itself. False (nothing done)
// for anything else: an approval, a reversal's or an opening's answer, an advice's.
bool TakeUnreadRefusal(int index)
{
    HostAnswerWork& w = g_work;
    // This is a reference into the table itself and is used until the reply is sent, so the entry
    // is removed only at the end.
    const TimeoutTableEntry& entry = Timeouts().entries[index];
    switch (entry.exchangeCode) {
    case kLogCodeOpening: case kLogCodeReversal: case kLogCodeTableLoad: case kLogCodeCardDeclinedAdvice:
    case kLogCodeOfflineApproved:
        return false;
    default: break;
    }
    // Bit 39 is read from its slot because no capture has run yet. Codes 00 and 87 count as
    // approvals and are left to the caller.
    const HostFieldSlot& b39 = w.fields[39];
    if (!b39.data || b39.length < 2 || std::memcmp(b39.data, "00", 2) == 0 || std::memcmp(b39.data, "87", 2) == 0)
        return false;
    Audit("trata_msg_host", __LINE__, "Erro LeLog");
    // The refusal is kept before the exchange is removed below, so that at no step both are gone.
    KeepAnswer(entry.companyCode, entry.nsu, entry.date, kLogStateSent, KeptAnswerEnd::kRefusal, nullptr, nullptr,
               b39.data);
    int32_t estab = -1;
    FindEstablishment(entry.companyCode, &estab);
    const EstablishmentTable& t = Establishments();
    // A company that is not found leaves estab at -1 and e null: the refusal is still kept and the
    // exchange removed, only no reply is built.
    const CompanyTableEntry* e = t.entries && estab >= 0 && estab < t.count ? &t.entries[estab] : nullptr;
    const int at = FindTerminalTrn(entry.terminalId, entry.companyCode);
    // The exchange is still the terminal's last request (not one it sent since and was refused).
    if (e && at >= 0 && TerminalTrnLogged(TerminalTrnAt(at)) && std::memcmp(TerminalTrnAt(at).nsu, entry.nsu, 6) == 0 &&
        std::memcmp(TerminalTrnAt(at).mmdd, entry.date, 4) == 0) {
        LogRecordReplySource source = {};
        source.establishmentKnown = true;
        source.interfaceVersion = e->interfaceVersion;
        source.transactionCode = TerminalCodeOf(entry.exchangeCode, entry.exchangeCode);
        source.internalCode = entry.exchangeCode;
        std::memcpy(source.terminalId, entry.terminalId, sizeof source.terminalId);
        std::memcpy(source.terminalNumber, entry.terminalNumber, sizeof source.terminalNumber);
        source.nid = uint8_t(TerminalTrnAt(at).nid);
        std::memcpy(source.companyCode, entry.companyCode, sizeof source.companyCode);
        R11Appender appender = LogRecordR11Appender();
        uint16_t length = 0;
        if (BuildServiceUnavailableReply(Module().exchange.reply, source, &length, entry.r11 != 0, &appender))
            SendReply(length);
    }
    // Done whether or not a reply could be sent, as the time-out must no longer find this
    // exchange.
    RemoveTimeoutEntry(index);
    return true;
}

// Steps 10 and 11: copies from the timeout entry, the log record, the establishment.
bool TakeExchange(int index)
{
    HostAnswerWork& w = g_work;
    // A copy, not a reference: the calls below work on other tables and on the log, and the entry
    // itself goes at the end.
    const TimeoutTableEntry entry = Timeouts().entries[index];
    std::memcpy(w.maskedCard, entry.maskedCard, sizeof entry.maskedCard);
    w.maskedCard[20] = '\0';
    std::memcpy(w.terminalNumber, entry.terminalNumber, sizeof w.terminalNumber);
    std::memcpy(w.requestDate, entry.date, 5);
    std::memcpy(w.requestTime, entry.time, 7);
    std::memcpy(w.requestMti, entry.mti, 5);
    w.origin = entry.origin;
    w.r11 = entry.r11;
    w.exchangeCode = entry.exchangeCode;
    std::memcpy(w.emvKey, entry.emvKey, sizeof w.emvKey);
    std::memcpy(w.companyCode, entry.companyCode, 9);
    w.companyCode[8] = '\0';
    // The NSU is the one trata_msg_host took from bit 11, so it must be set before this call; the
    // date comes from the request, not from the answer.
    const int rc = ReadTerminalLog(w.companyCode, w.logImage, w.complementImage, w.nsu, w.requestDate);
    const int32_t moduleId = Module().traits ? Module().traits->moduleId : 0;
    if (LogReadFailed(rc) && TakeUnreadRefusal(index)) {
        NV_MemWipe(w.logImage, sizeof w.logImage);
        NV_MemWipe(w.complementImage, sizeof w.complementImage);
        return false;
    }
    // The record must also belong to this module and carry the establishment of bit 42 at offset
    // 169. The caller has made sure that the field has at least 15 characters. On a mismatch the
    // time-out entry stays in the table.
    if (rc != 0 || w.logImage[kLogOffsetModuleId] != uint8_t(moduleId) ||
        std::memcmp(w.logImage + 169, w.fields[42].data, 15) != 0) {
        Audit("trata_msg_host", __LINE__, "Erro LeLog");
        NV_MemWipe(w.logImage, sizeof w.logImage);
        NV_MemWipe(w.complementImage, sizeof w.complementImage);
        return false;
    }
    // Kept apart from the decoded record, so the state as read is still known after the record has
    // been changed.
    w.readState = w.logImage[kLogOffsetState];
    DecodeLogRecord(w.logImage, &w.log);
    DecodeLogComplement(w.complementImage, &w.complement);
    w.haveLog = 1;

    int32_t estab = -1;
    FindEstablishment(w.log.company, &estab);
    // A company that is not found does not stop the answer: the index is set to -1, the audit is
    // told and the record is still handled.
    if (estab >= 0) {
        w.establishmentIndex = estab;
        SetCurrentEstablishment(estab);
        CompanyTableEntry* e = CurrentEstablishment();
        AnswerHooks().findIssuerEntry(e, w.complement.issuerCode);
        // The complement's mark is cleared and the control written only when the hook answers that
        // it removed the pending entry.
        if (AnswerHooks().removeEmvPending(e, w.emvKey)) {
            w.complement.emvPending = 0;
            AnswerHooks().writeEmvControl(e);
        }
    } else {
        w.establishmentIndex = -1;
        SetCurrentEstablishment(-1);
        Audit("trata_msg_host", __LINE__, "Empresa nao existe");
    }
    // Reached only once the record was read and matched, so a failed read leaves the exchange to
    // its time-out, except for the refusals TakeUnreadRefusal accepts.
    RemoveTimeoutEntry(index);
    return true;
}

}  // namespace

void SetOriginalDocument(const char* document)
{
    char* out = g_work.originalData;
    // When no original data was captured, all 19 positions become zeros first; otherwise the ten
    // characters of date and time behind the document stay as they are.
    if (!out[0]) {
        std::memset(out, '0', 19);
        out[19] = '\0';
    }
    size_t d = std::strlen(document);
    // Nine positions are reserved for the document. A longer one keeps its first nine characters,
    // a shorter one is moved right: 123 becomes 000000123.
    if (d > 9) d = 9;
    std::memset(out, '0', 9 - d);
    std::memcpy(out + 9 - d, document, d);
}

// ----- public -----------------------------------------------------------------------------------

HostAnswerWork& HostAnswer()
{
    return g_work;
}

const HostResponseTables& CorvanetL0503ResponseTables()
{
    return kL0503Tables;
}
const HostResponseTables& ActiveResponseTables()
{
    return Tables();
}
void SetHostResponseTables(const HostResponseTables* tables)
{
    // Only the pointer is kept, so the tables must live for as long as they are in place.
    g_override = tables;
}

const char* AnswerTerminalNumber()
{
    // The number copied from the time-out entry goes first; the record's is used when that one is
    // empty.
    return g_work.terminalNumber[0] ? g_work.terminalNumber : g_work.log.terminalNumber;
}

const char* ResponseCodeDisplayText(const char* code)
{
    const HostResponseTables& tables = Tables();
    for (int i = 0; i < tables.codeCount; ++i)
        if (std::strcmp(tables.codes[i].code, code) == 0) return tables.codes[i].text;
    // An unknown code is shown as itself. The pointer is then the caller's own, valid only as long
    // as the caller's text is.
    return code;
}

void SetDisplayText(const char* text, size_t length)
{
    // Texts from bit 62 may be longer than the room: they are cut.
    if (length > kDisplayTextRoom) length = kDisplayTextRoom;
    std::memcpy(g_work.displayText, text, length);
    g_work.displayText[length] = '\0';
    // Counted again after the copy, because a zero byte within the text ends it earlier than
    // length says.
    g_work.displayLength = uint16_t(std::strlen(g_work.displayText));
}

bool AnswerHasField(int bit)
{
    // Goes by the pointer, not the length: a variable field sent with length 0 is there, while one
    // that was not split is not.
    return bit > 0 && bit < kHostAnswerFieldSlots && g_work.fields[bit].data != nullptr;
}

const HostFieldSlot& AnswerField(int bit)
{
    // Static because a reference to it is returned for bits out of range.
    static const HostFieldSlot kNone = {nullptr, 0};
    return bit > 0 && bit < kHostAnswerFieldSlots ? g_work.fields[bit] : kNone;
}

int FindResponseDefinition(const char* mti, uint16_t* index)
{
    const HostResponseTables& tables = Tables();
    // The first entry with the MTI wins. When none matches, index is left as it was, so the result
    // must be checked before it is used.
    for (int i = 0; i < tables.entryCount; ++i) {
        if (std::strlen(mti) == 4 && std::strcmp(tables.entries[i].mti, mti) == 0) {
            if (index) *index = uint16_t(i);
            return 1;
        }
    }
    return 0;
}

namespace {

// SplitHostField with the layout's tables looked up by the caller.
uint16_t SplitField(const HostMessageTables& tables, uint8_t bit, int32_t* remaining)
{
    HostAnswerWork& w = g_work;
    // Bit 1 only announces the second bitmap, which ParseFrameHead has already read, so it takes
    // no bytes here.
    if (bit == 1) return 1;
    int index = 0;
    // Without a definition the field's width is unknown, and so is the place of everything behind
    // it; the whole split has to stop.
    if (!FindFieldDefinitionInline(tables, bit, &index)) return 0;
    const IsoFieldDefinition& def = IsoFieldDefinitions()[index];
    const char* at = reinterpret_cast<const char*>(w.received) + w.cursor;
    switch (def.formatKind) {
    case kIsoFixed:
    case kIsoMmdd:
    case kIsoHhmmss:
    case kIsoMmddhhmmss:
    case kIsoYymm: {
        // For binary fields maxLength counts bits, and each byte comes as two hexadecimal
        // characters: 64 bits give 64 / 8 * 2 = 16 characters.
        const uint16_t length = def.dataType == kIsoBinary ? uint16_t(def.maxLength / 8 * 2) : def.maxLength;
        // The field may run past the message here, as only its address is noted. The remaining
        // count then goes below zero and AnalisaMensagemIsoHost clears the slot before anyone
        // reads it.
        w.fields[bit] = {at, length};
        w.cursor += length;
        *remaining -= length;
        break;
    }
    case kIsoLlvar:
    case kIsoLllvar: {
        const int digits = def.formatKind == kIsoLlvar ? 2 : 3;
        // Unlike a fixed field, this one has its length digits read at once, so they must lie
        // within the message.
        if (*remaining < digits) return 0;
        int length = 0;
        for (int i = 0; i < digits; ++i) {
            if (!IsAsciiDigit(uint8_t(at[i]))) return 0;
            length = length * 10 + (at[i] - '0');
        }
        if (length > def.maxLength) return 0;
        // The slot leaves the length digits out while the cursor passes them: a field 16 and its
        // sixteen digits starts two characters on, has length 16 and moves the cursor by 18.
        w.fields[bit] = {at + digits, uint16_t(length)};
        w.cursor += size_t(digits + length);
        *remaining -= digits + length;
        break;
    }
    default:
        return 1;
    }
    return 1;
}

}  // namespace

uint16_t SplitHostField(uint8_t bit, int32_t* remaining)
{
    return SplitField(ActiveHostTables(), bit, remaining);
}

// Cuts the message into slots from w.cursor on, one SplitField for each set bit. The order
// matters, as a field's place is known only from the lengths of those before it. On 0 the slots
// filled so far remain and must not be used.
int AnalisaMensagemIsoHost(uint16_t bitmapLength, uint16_t remainingLength)
{
    HostAnswerWork& w = g_work;
    // A bitmap not read whole (no head, a bad secondary) has nothing to split by.
    if ((bitmapLength != 8 && bitmapLength != 16) || bitmapLength != w.bitmapLength) return 0;
    const HostMessageTables& tables = ActiveHostTables();
    // Signed, so that a field longer than what is left shows as a negative number: 5 left and a
    // field of 10 give -5.
    int32_t remaining = remainingLength;
    // Every set bit in ascending order but the bitmap's last one.
    const int end = 8 * bitmapLength;
    for (int byte = 0; byte < bitmapLength; ++byte) {
        if (w.bitmap[byte] == 0) continue;
        // The bound skips bit 64 of a single bitmap or bit 128 of a double one; bytes that belong
        // to it stay behind the cursor.
        for (int b = 8 * byte + 1; b <= 8 * byte + 8 && b < end; ++b) {
            if (!BitSet(w.bitmap, b)) continue;
            if (SplitField(tables, uint8_t(b), &remaining) == 0) {
                ConsistencyError("CAMPO INDEFINIDO", uint8_t(b));
                w.fields[b] = {nullptr, 0};
                return 0;
            }
            if (remaining < 0) {
                ConsistencyError("TAMANHO ERRADO", uint8_t(b));
                w.fields[b] = {nullptr, 0};  // the field runs past the bytes received
                return 0;
            }
        }
    }
    return 1;
}

void WalkAnswerBitmap(uint16_t bitmapLength)
{
    HostAnswerWork& w = g_work;
    const IsoResponseDefinition& def = CurrentDefinition();
    // The count is read as a signed byte, so a table entry must stay at 127 pairs or fewer; a
    // higher count would turn negative and capture nothing.
    const int count = int(int8_t(def.fieldCount & 0xFF));
    // The captures run in the order of the bits, whatever the order of the pairs in the table.
    // CaptureBit62 and CaptureAuthorisationExtra depend on it, as they ask for the code that bit
    // 39 has just set.
    for (int b = 1; b <= 8 * bitmapLength; ++b) {
        if (!BitSet(w.bitmap, b)) continue;
        for (int i = 0; i < count && i < kResponseMaxPairs; ++i) {
            if ((def.pairs[i].bit & 0xFF) != b) continue;
            // A set bit that was not split (the bitmap's last bit) has no field to capture.
            if (def.pairs[i].capture && b < kHostAnswerFieldSlots && w.fields[b].data)
                def.pairs[i].capture(w.fields[b].data, w.fields[b].length);
            break;
        }
    }
}

// Decides whether the answer may touch the record at all. It runs before TakeExchange, so a
// refused answer leaves the exchange in the time-out table. The slots are read directly, since
// nothing has been captured yet.
int ConsisteCamposObrigatorios(const char* mti)
{
    HostAnswerWork& w = g_work;
    const char* why = nullptr;
    const HostFieldSlot& b39 = w.fields[39];
    bool approved = false;
    if (!w.fields[11].data || !w.fields[42].data) {
        why = "Falta bit 11/42";
    } else if (!b39.data) {
        why = "Falta bit 39";
    } else if (b39.length < 2 || !std::isalnum(uint8_t(b39.data[0])) || !std::isalnum(uint8_t(b39.data[1]))) {
        why = "Bit 39 invalido";
    } else {
        approved = b39.data[0] == '0' && b39.data[1] == '0';
        const HostFieldSlot& b127 = w.fields[127];
        // Only an approval needs the host's reference, and of a length that fits. On a denial it
        // may be absent or too long, and CaptureHostReference cuts it.
        if (approved && (!b127.data || b127.length > kHostReferenceMax)) why = "Falta bit 127";
    }
    // An approved 0210 or 0230, and a 0110 whose bit 3 is 003000, must bring the receipt: bit 62
    // beginning with F and at least 100 characters long, the F included.
    if (!why && approved &&
        (std::strcmp(mti, "0210") == 0 || std::strcmp(mti, "0230") == 0 ||
         (std::strcmp(mti, "0110") == 0 && FieldIs(3, "003000")))) {
        const HostFieldSlot& b62 = w.fields[62];
        if (!b62.data) why = "Falta cupom";
        else if (b62.length == 0 || b62.data[0] != 'F') why = "Falta cupom2";
        else if (b62.length < 100) why = "Cupom incompleto";
    }
    if (why) {
        Audit("ConsisteCamposObrigatorios", __LINE__, why);
        return 0;
    }
    if (std::strcmp(mti, "0210") == 0 && FieldIs(3, "183000") && b39.length == 2 &&
        std::memcmp(b39.data, "87", 2) == 0) {
        const HostFieldSlot& b54 = w.fields[54];
        // The field has 20 characters, and the 12 from index 8 on must not all be zero. An answer
        // failing this is refused without a line in the audit.
        if (!b54.data || b54.length != 20 || AllCharsEqual(b54.data + 8, 12, '0')) return 0;
    }
    return 1;
}

void WipeResponseBuffers()
{
    // Clears what may hold card data or receipts once an answer is finished with, on the refused
    // paths as well. Some text lengths keep their values until ClearWorkArea sets them to 0 for
    // the next message.
    HostAnswerWork& w = g_work;
    NV_MemWipe(w.maskedCard, sizeof w.maskedCard);
    WipeUsed(w.receipt, sizeof w.receipt, w.receiptLength);
    w.receiptLength = 0;
    for (int i = 0; i < 2; ++i) WipeUsed(w.textCopy[i], sizeof w.textCopy[i], w.textCopyLength[i]);
    WipeUsed(w.referralText, sizeof w.referralText, w.referralLength);
    WipeUsed(w.hostReceipt, sizeof w.hostReceipt, w.hostReceiptLength);
    WipeReceived();
    w.receivedLength = 0;
    // The slots point into the buffer just wiped, so they are cleared with it.
    std::memset(w.fields, 0, sizeof w.fields);
    w.messageRest = nullptr;
    NV_MemWipe(Module().exchange.reply, sizeof Module().exchange.reply);
    NV_MemWipe(w.logImage, sizeof w.logImage);
    NV_MemWipe(w.complementImage, sizeof w.complementImage);
    NV_MemWipe(&w.log, sizeof w.log);
    NV_MemWipe(&w.complement, sizeof w.complement);
}

int RewriteAnswerLog()
{
    HostAnswerWork& w = g_work;
    EncodeLogRecord(w.log, w.logImage);
    EncodeLogComplement(w.complement, w.complementImage);
    // Asked of the image just encoded, so the encoding has to come first; a record without
    // complement is written with null in its place.
    const bool withComplement = LogRecordHasComplement(w.logImage) != 0;
    // The record is the one read with the NSU of bit 11 and the request's date.
    return WriteTerminalLog(w.companyCode, w.logImage, withComplement ? w.complementImage : nullptr, w.nsu,
                            w.requestDate);
}

void trata_msg_host()
{
    HostAnswerWork& w = g_work;
    // Comes before the parsing because it also resets the cursor, the bitmap length and the slots;
    // the received buffer already holds the message and is left alone.
    ClearWorkArea();
    if (w.receivedLength > kHostAnswerBufferSize) w.receivedLength = uint16_t(kHostAnswerBufferSize);

    const char* why = nullptr;
    if (!ParseFrameHead(&why)) {
        AuditAnswer(false);
        Audit("trata_msg_host", __LINE__, why);
        WipeResponseBuffers();
        return;
    }
    // Written before the checks that follow, so an answer they refuse is in the audit too.
    AuditAnswer(true);

    if (!FindResponseDefinition(w.mti, &w.definitionIndex)) {
        ReportUnknownMti();
        WipeResponseBuffers();
        return;
    }
    // Each bitmap byte took two characters. A message of 200 bytes without header and with two
    // bitmaps leaves 200 - 4 - 32 = 164 for the fields.
    const int32_t remaining =
        int32_t(w.receivedLength) - int32_t(w.headerLength) - 4 - 2 * int32_t(w.bitmapLength);
    std::memset(w.fields, 0, sizeof w.fields);
    if (remaining < 0 || !AnalisaMensagemIsoHost(w.bitmapLength, uint16_t(remaining))) {
        Audit("trata_msg_host", __LINE__, "Erro AnalisaMensagemIsoHost");
        WipeResponseBuffers();
        return;
    }

    // The 0600 message is handled without a time-out entry or log record, so the record in the
    // work area stays cleared. Its handler gets bit 125 with 1 to 9 characters and bits 13 and 42
    // present.
    if (std::strcmp(w.mti, "0600") == 0) {
        const HostFieldSlot& b125 = w.fields[125];
        if (!b125.data || b125.length < 1 || b125.length > 9 || !w.fields[42].data || !w.fields[13].data) {
            WipeResponseBuffers();
            return;
        }
    } else {
        if (!w.fields[11].data || !w.fields[42].data) {
            Audit("trata_msg_host", __LINE__, "Falta bit 11/42");
            WipeResponseBuffers();
            return;
        }
        CopyField(w.nsu, 6, w.fields[11].data, w.fields[11].length);
        char estab[16];
        CopyField(estab, 15, w.fields[42].data, w.fields[42].length);
        int index = -1;
        // An answer is taken only while its exchange is still in the time-out table. One that
        // comes after the entry was removed, such as a second answer to the same request, ends
        // here.
        if (std::strlen(estab) != 15 || !procura_tab_timeout(kTimeoutByNsu, w.nsu, estab, &index)) {
            Audit("trata_msg_host", __LINE__, "Erro procura_tab_timeout");
            WipeResponseBuffers();
            return;
        }
        const uint8_t code = Timeouts().entries[index].exchangeCode;
        if (code == kLogCodeCardDeclinedAdvice && AnswerRules().dropsAdviceAnswers) {
            // The advice is done with once answered: its record keeps the state it had.
            RemoveTimeoutEntry(index);
            WipeResponseBuffers();
            return;
        }
        // Answers to these two advice codes go without the check of required fields. For the
        // others, a refusal here leaves the exchange in the table, where its time-out can still
        // act on it.
        if (code != kLogCodeCardDeclinedAdvice && code != kLogCodeOfflineApproved && !ConsisteCamposObrigatorios(w.mti)) {
            WipeResponseBuffers();
            return;
        }
        // Must come before the walk: it fills the log record from what was stored, and the
        // captures then write the answer's values over it. Afterwards they would be lost.
        if (!TakeExchange(index)) {
            WipeResponseBuffers();
            return;
        }
    }

    CrashPoint(kKillHostAnswerArrived);
    WalkAnswerBitmap(w.bitmapLength);
    const HostAnswerHandler handler = CurrentDefinition().handler;
    // Called after all captures, with the record and display text ready, and before the wipe
    // below, so it can still read the slots and the received buffer.
    if (handler) handler();
    WipeResponseBuffers();
}

int SplitReceivedAnswer()
{
    // Splits what the received buffer already holds and stops there: no audit, no exchange taken,
    // no handler called. The buffers are not wiped at the end, so the slots can be read
    // afterwards, and the wipe is left to the caller.
    HostAnswerWork& w = g_work;
    ClearWorkArea();
    const char* why = nullptr;
    if (!ParseFrameHead(&why)) return 0;
    const int32_t remaining =
        int32_t(w.receivedLength) - int32_t(w.headerLength) - 4 - 2 * int32_t(w.bitmapLength);
    return remaining >= 0 && AnalisaMensagemIsoHost(w.bitmapLength, uint16_t(remaining)) ? 1 : 0;
}

namespace {
void HandleHostMessageIn(const uint8_t* message, size_t length);
}  // namespace

void HandleHostFrame(const uint8_t* frame, size_t length)
{
    HostAnswerWork& w = g_work;
    // A frame too short for its head is dropped before anything in the work area changes.
    if (!frame || length < kHostFrameHeadSize) return;
    std::memcpy(w.frameHead, frame, kHostFrameHeadSize);
    w.frameHeadLength = uint8_t(kHostFrameHeadSize);
    HandleHostMessageIn(frame + kHostFrameHeadSize, length - kHostFrameHeadSize);
    // Set back so that the head is not put before the audit copy of a later message.
    w.frameHeadLength = 0;
}

void HandleHostMessage(const uint8_t* message, size_t length)
{
    g_work.frameHeadLength = 0;
    HandleHostMessageIn(message, length);
}

namespace {

void HandleHostMessageIn(const uint8_t* message, size_t length)
{
    HostAnswerWork& w = g_work;
    // Done before the copy, as a shorter message would otherwise leave the end of the last one
    // behind it.
    WipeReceived();
    // A longer message is cut, and the split then refuses it if a field runs past the cut.
    if (length > kHostMessageMax) length = kHostMessageMax;
    if (message && length) std::memcpy(w.received, message, length);
    w.receivedLength = uint16_t(length);
    // Set before the parsing, which may lower receivedLength; the wipe at the end needs the length
    // that was copied in.
    g_receivedHigh = length;
    trata_msg_host();
}

}  // namespace
