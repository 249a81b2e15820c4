// leresp.cpp - the split, match and field handlers of a host answer (see leresp.h).
#include "leresp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "context.h"
#include "final_handlers.h"
#include "transaction_log.h"
#include "cupom.h"
#include "utilities.h"
#include "company_opening.h"
#include "console_status.h"
#include "host_templates.h"
#include "intercom.h"
#include "interpdv.h"
#include "host_load.h"
#include "timeout_table.h"
#include "exchange_expiry.h"
#include "kept_outcomes.h"

namespace {

const char kTraceId[] = "leresp";

// The three accessors reach the module's shared state. The split, the match, the field handlers
// and the final handler pass their results to one another through it instead of through
// parameters, so one answer must be finished before the next is started.
HostAnswerState& Answer() { return Bank().answer; }
uint8_t* Main() { return Bank().answerLog.main; }
uint8_t* Comp() { return Bank().answerLog.complement; }

// Bits are numbered from 1, the highest bit of a byte first. Bit 39 gives n = 38, so byte 4 and
// mask 0x80 >> 6 = 0x02. Bits above 64 come from the secondary bitmap, and callers stop at
// bitmapLength * 8 so that it is consulted when the message carried one.
bool BitIsSet(int bit)
{
    const HostAnswerState& a = Answer();
    const int n = bit - 1;
    const uint8_t byte = n < 64 ? a.primaryBitmap[n / 8] : a.secondaryBitmap[(n - 64) / 8];
    return (byte & (0x80 >> (n % 8))) != 0;
}

// Returns -1 for a character that is not hexadecimal, which DecodeBitmap tests before it shifts
// the values together.
int HexNibble(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 16 hexadecimal characters into 8 bytes; false for any other character.
bool DecodeBitmap(const uint8_t* text, uint8_t out[8])
{
    for (int i = 0; i < 8; ++i) {
        const int hi = HexNibble(text[2 * i]), lo = HexNibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// A text of at most srcMax characters (up to its terminator) into out, terminated and cut to
// outSize - 1.
void CopyText(char* out, size_t outSize, const char* src, size_t srcMax)
{
    // The search for the terminator stops at srcMax, so a source array filled to its last byte
    // without a terminator is not overrun.
    size_t n = strnlen(src, srcMax);
    if (n > outSize - 1) n = outSize - 1;
    std::memcpy(out, src, n);
    out[n] = '\0';
}

// Copies at most max characters of the field, terminated.
void CopyField(char* out, const uint8_t* start, uint16_t length, size_t max)
{
    // out must have room for max + 1 bytes, because the terminator goes after the last character
    // copied, directly into the log record for some callers.
    const size_t n = length < max ? length : max;
    std::memcpy(out, start, n);
    out[n] = '\0';
}

// Null means that the answer did not carry the field. The pointer leads into the answer buffer and
// the text there has no terminator, so it has to be used together with FieldLength.
const uint8_t* FieldAt(int bit) { return Answer().fieldPtr[bit - 1]; }
uint16_t FieldLength(int bit) { return Answer().fieldLen[bit - 1]; }

// The response code of field 39: its two characters, or "FF" when it does not hold two.
void ResponseCodeOfField(const uint8_t* start, uint16_t length, char code[3])
{
    char two[3] = {};
    // Spaces are stripped at both ends before the count, so "5 " or an empty field gives "FF"
    // while "51" is kept as it is.
    CopyField(two, start, length, 2);
    const char* first = two;
    while (*first == ' ') ++first;
    size_t n = std::strlen(first);
    while (n > 0 && first[n - 1] == ' ') --n;
    // Three bytes bring the terminator along. The two-byte copy after it replaces the characters
    // and leaves that terminator in place.
    std::memcpy(code, "FF", 3);
    if (n == 2) std::memcpy(code, two, 2);
}

void SizeError() { PrintConsistencyError("TAMANHO ERRADO", nullptr, 0, false); }

// Step 2 of the handling: everything that belongs to one answer only.
void ClearAnswerState()
{
    // Several handlers depend on this clearing: a field that is absent, or shorter than its
    // buffer, leaves zeros behind it and not the text of the previous answer.
    HostAnswerState& a = Answer();
    std::memset(a.logDate, 0, sizeof a.logDate);
    std::memset(a.exchangeText, 0, sizeof a.exchangeText);
    std::memset(a.chipRecordCode, 0, sizeof a.chipRecordCode);
    std::memset(a.cvmResults, 0, sizeof a.cvmResults);
    a.pinPresent = 0;
    a.infoCvmPdv = 0;
    a.undoRequested = 0;
    std::memset(a.text, 0, sizeof a.text);
    a.textLength = 0;
    std::memset(a.bit44, 0, sizeof a.bit44);
    std::memset(a.bit62Text, 0, sizeof a.bit62Text);
    std::memset(a.bit62Text903, 0, sizeof a.bit62Text903);
    std::memset(a.bit62Text3800, 0, sizeof a.bit62Text3800);
    a.bit62SpanA = nullptr;
    a.bit62SpanALength = 0;
    a.bit62SpanB = nullptr;
    a.bit62SpanBLength = 0;
    std::memset(a.bit2Parts, 0, sizeof a.bit2Parts);
    a.bit2Present = 0;
    a.hostReceiptSupplied = 0;
    a.receiptTrnCode = 0;
    std::memcpy(a.secondaryCode, "00", 3);
    // The clearing covers the bytes in use, so it has to come before receiptLength is set to zero.
    std::memset(a.receipt, 0, a.receiptLength);
    a.receiptLength = 0;
    std::memset(Bank().savedCompany, 0, sizeof Bank().savedCompany);
}

// Probes start with the host and have no exchange to match, so trata_msg_host skips MatchExchange
// for them.
bool IsProbe(const char* mti) { return std::strcmp(mti, "0600") == 0 || std::strcmp(mti, "9600") == 0; }
// These two are matched by the original's NSU in field 90, the other answers by their own NSU in
// field 11.
bool IsReversalAnswer(const char* mti) { return std::strcmp(mti, "0430") == 0 || std::strcmp(mti, "9430") == 0; }

void SetCurrentCompanyOfRecord()
{
    // The company comes from the matched record, not from the message. A company that is not in
    // the table leaves the pointer null, and the field handlers that use it have to allow for
    // that.
    int32_t index = -1;
    BankModule& b = Bank();
    b.currentCompany = find_company_entry(reinterpret_cast<const char*>(Main() + kLogCompany), &index)
                           ? &b.companies[index]
                           : nullptr;
}

// The sensitive parts of the answer for its audit copy.
void MarkSensitiveFields(const char* mti)
{
    HostAnswerState& a = Answer();
    if (const uint8_t* card = FieldAt(2)) {
        // The first six digits and the last four stay readable when there are more than ten: for
        // 16 digits, six are marked from offset 6. With 7 to 10 digits all after the sixth are
        // marked, and with six or fewer the whole field is.
        const int n = FieldLength(2);
        if (n > 10) MarkHostMessageField(a.hostMsg, card + 6, n - 10);
        else if (n > 6) MarkHostMessageField(a.hostMsg, card + 6, n - 6);
        else if (n > 0) MarkHostMessageField(a.hostMsg, card, n);
    }
    // The length is tested before the comparison because the field has no terminator. Of field 62
    // at most its first 32 characters are marked.
    if (std::strcmp(mti, "0810") == 0 && FieldAt(70) && FieldLength(70) == 3 && std::memcmp(FieldAt(70), "001", 3) == 0 &&
        FieldAt(62)) {
        const int n = FieldLength(62) < 32 ? FieldLength(62) : 32;
        if (n > 0) MarkHostMessageField(a.hostMsg, FieldAt(62), n);
    }
}

// The MTI of the request the exchange sent (the sign-on's and the table load's 0800, else its
// template's); false when the exchange's code names no request.
bool ExchangeRequestMti(const TimeoutTableEntry& e, char mti[5])
{
    if (e.internalCode == kTimeoutSignOn || e.internalCode == kTableLoadTrnCode) {
        std::memcpy(mti, "0800", 5);
        return true;
    }
    // The exchange's code is a single character, turned into a text for the template search. Zero
    // would be an empty text, so it is refused before the search.
    const char code[2] = {char(e.internalCode), '\0'};
    uint16_t index = 0;
    if (e.internalCode == 0 || !find_msg_template(0, code, &index)) return false;
    std::memcpy(mti, kIsoRequestTemplates[index].mti, 5);
    return true;
}

// An answer is taken only by the exchange whose request it answers: the request's MTI plus 10
// (0210 for an 0200, 0410 for an 0400, 0810 for an 0800, 9010 for a 9000). Another one is told
// in the audit trail and leaves the exchange to its answer or its time-out.
bool AnswersTheRequest(const TimeoutTableEntry& e, const char* mti)
{
    char request[5] = {};
    if (ExchangeRequestMti(e, request)) {
        // An exchange that sent "0200" gives 200 + 10 = 210, printed with four digits as "0210"
        // and compared with the answer's MTI.
        const int expected = std::atoi(request) + 10;
        char answer[16];
        std::snprintf(answer, sizeof answer, "%04d", expected);
        if (std::strncmp(answer, mti, 4) == 0) return true;
    }
    // Reached for a wrong MTI and also when the exchange's code names no request. In the second
    // case request is still empty and the text shows "?".
    char text[112];
    std::snprintf(text, sizeof text, "Resposta %.4s nao responde ao pedido %.4s: descartada (E:%.8s NSU:%.6s)", mti,
                  request[0] ? request : "?", e.companyCode, e.nsu);
    WriteAuditText('\0', text, kTraceId, "trata_msg_host", __FILE__, __LINE__);
    return false;
}

// A reversal's answer that finds no entry (its entry expired and the copy sent again was refused,
// or the module restarted since): the record its fields name is read all the same, so that the
// answer settles it and no further 0420 goes. Field 90 names the original's NSU and date (MMDD),
// field 42 the establishment, whose company the establishment map (or the pending list) gives.
bool MatchReversalWithoutEntry(const char* mti, const char* establishment, const char* nsu)
{
    HostAnswerState& a = Answer();
    char mmdd[5] = {};
    // Field 90 is read as four characters of MTI, six of NSU and four of date, hence offset 10 and
    // the minimum of 14. A shorter field leaves the date empty, and then the pending list has to
    // supply it.
    if (FieldLength(90) >= 14) CopyField(mmdd, FieldAt(90) + 10, 4, 4);
    char company[9] = {};
    // The reversal listed for that NSU gives the company and the log date: one of the date the
    // answer names first, else any.
    for (int pass = 0; pass < 2 && !company[0]; ++pass) {
        for (int i = 0; i < PendingReversalCount(); ++i) {
            const PendingReversal* r = PendingReversalAt(i);
            if (std::memcmp(r->nsu, nsu, 6) != 0 || (pass == 0 && std::memcmp(r->mmdd, mmdd, 4) != 0)) continue;
            std::memcpy(company, r->company, 8);
            // The listed reversal's date replaces the one from the answer, since this date is part
            // of the key for the log read below.
            std::memcpy(mmdd, r->mmdd, 4);
            break;
        }
    }
    // With no listed reversal the company comes from the establishment and the date remains the
    // one from field 90, so an answer without that date is dropped just below.
    if (!company[0] && !ObtemEmpresaViaEstab(company, establishment)) company[0] = '\0';
    if (!company[0] || std::strlen(mmdd) != 4) {
        DebugPrint("Resposta %s sem desfazimento pendente (NSU %s)", mti, nsu);
        return false;
    }
    const int read = read_log_record(company, Main(), Comp(), nsu, mmdd);
    if (read != 0) {
        if (!log_record_missing(read)) {
            char text[112];
            std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: resposta %.4s nao tratada (E:%.8s NSU:%.6s)",
                          read, mti, company, nsu);
            WriteAuditText('\0', text, kTraceId, "trata_msg_host", __FILE__, __LINE__);
        }
        return false;
    }
    // The key was put together from the answer and the lists, so the record must still prove to be
    // this module's and the same establishment's before the answer may settle it.
    if (Main()[kLogModuleId] != kBankModuleId || std::memcmp(Main() + kLogEstablishment, establishment, 15) != 0)
        return false;
    // The log date is stored here because there is no exchange entry to take it from. The other
    // values that an entry would supply stay as ClearAnswerState left them.
    std::memcpy(a.logDate, mmdd, 4);
    a.logDate[4] = '\0';
    a.undoRequested = 0;
    return true;
}

// A refusal of a sale or a cancellation whose record cannot be read: what the host refused is
// known without it. The exchange ends here (its time-out would take the sale for one the host may
// have approved, and reverse it), its terminal is answered "Servico indisp." from what the entry
// kept, and the refusal is kept until the log takes it (kept_outcomes.h).
void TakeUnreadRefusal(const char* mti, int index, const char* company, const char* nsu)
{
    if (std::strncmp(mti, "0210", 4) != 0 && std::strncmp(mti, "0410", 4) != 0) return;
    char code[3] = "FF";
    // An answer without field 39 keeps the "FF" set above and so is handled as a refusal too.
    if (FieldAt(39)) ResponseCodeOfField(FieldAt(39), FieldLength(39), code);
    // An approval is left alone here: its exchange stays in the table for its time-out to deal
    // with.
    if (std::strcmp(code, "00") == 0) return;
    // A copy, not a reference, because the entry is removed before the reply that still needs its
    // values is sent.
    const TimeoutTableEntry e = PendingExchanges().entries[index];
    char terminal[9] = {};
    std::memcpy(terminal, e.terminalId, 8);
    // The refusal is kept before the exchange is removed, so there is no moment at which neither
    // of them records the transaction.
    keep_refusal(company, nsu, Answer().logDate, terminal, code);
    remove_timeout_entry(index);
    reply_unavailable_from_entry(e);
}

// Step 8: the exchange, its values and the transaction's records. false: the answer is dropped.
bool MatchExchange(const char* mti)
{
    // The exchange entry is removed at the end, after every check has passed. An answer dropped
    // before that leaves its exchange waiting, except for the refusal that TakeUnreadRefusal
    // settles.
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    if (!FieldAt(42) || FieldLength(42) < 15) return false;
    char establishment[16], nsu[7];
    CopyField(establishment, FieldAt(42), 15, 15);
    int index = -1;
    if (IsReversalAnswer(mti)) {
        if (!FieldAt(90) || FieldLength(90) < 10) return false;
        // The NSU of the original stands after the four characters of its MTI in field 90.
        CopyField(nsu, FieldAt(90) + 4, 6, 6);
        if (!find_reversal_entry(nsu, establishment, &index)) return MatchReversalWithoutEntry(mti, establishment, nsu);
    } else {
        if (!FieldAt(11) || FieldLength(11) < 6) return false;
        CopyField(nsu, FieldAt(11), 6, 6);
        if (!find_timeout_entry(2, nsu, establishment, &index)) return false;
        if (!AnswersTheRequest(PendingExchanges().entries[index], mti)) return false;
    }
    // This refers to the table's own entry, so whatever the handlers need later is copied into the
    // answer state before remove_timeout_entry is called.
    const TimeoutTableEntry& e = PendingExchanges().entries[index];
    std::memcpy(a.logDate, e.logDate, 4);
    a.logDate[4] = '\0';
    std::memcpy(b.savedCompany, e.savedCompany, sizeof b.savedCompany);
    b.savedCompany[8] = '\0';
    CopyText(a.exchangeText, sizeof a.exchangeText, e.text, sizeof e.text);
    CopyText(a.chipRecordCode, sizeof a.chipRecordCode, e.chipRecordCode, sizeof e.chipRecordCode);
    CopyText(a.cvmResults, sizeof a.cvmResults, e.cvmResults, sizeof e.cvmResults);
    a.pinPresent = e.pinPresent;
    a.infoCvmPdv = e.chipInfo;
    char company[9] = {};
    std::memcpy(company, e.companyCode, 8);
    // Fills the shared main and complement records. The field handlers then change this copy in
    // memory, and writing it back is left to the final handler.
    const int read = read_log_record(company, Main(), Comp(), nsu, a.logDate);
    if (log_record_missing(read)) {
        DebugPrint("Resposta %s: registro da log nao encontrado (NSU %s)", mti, nsu);
        return false;
    }
    if (read != 0) {
        char text[112];
        std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: resposta %.4s nao tratada (E:%.8s NSU:%.6s)",
                      read, mti, company, nsu);
        WriteAuditText('\0', text, kTraceId, __func__, __FILE__, __LINE__);
        // An unread log is not the same as a missing record: the transaction may exist, so a
        // refusal must not be lost just because its record could not be read.
        TakeUnreadRefusal(mti, index, company, nsu);
        return false;
    }
    // NSU, company and date found a record, but it may be another module's or another
    // establishment's. Changing it would alter a transaction that this answer does not concern.
    if (Main()[kLogModuleId] != kBankModuleId || std::memcmp(Main() + kLogEstablishment, establishment, 15) != 0) {
        DebugPrint("Resposta %s: registro de outro modulo ou estabelecimento (NSU %s)", mti, nsu);
        return false;
    }
    // Tells the final handler that the terminal gave up while it waited. It has to be read before
    // the entry goes.
    a.undoRequested = e.undoRequested;
    remove_timeout_entry(index);
    return true;
}

}  // namespace

// The built-in texts, used when FindMessageText has none for the code. "FF" needs its own row
// because ResponseCodeOfField produces it for a field without two characters.
const ResponseCodeText kBankResponseTexts[kResponseTextCount] = {
    {"00", "Transacao OK    "}, {"03", "03 Estab. inval."}, {"06", "06 Ligue cartao "}, {"12", "12 Trans. inval."},
    {"13", "13 Valor inval. "}, {"14", "14 Probl.cartao "}, {"15", "15 Ligue cartao "}, {"19", "19 Refaca trans."},
    {"21", "21 Probl.cancel."}, {"25", "25 Refaca trans."}, {"26", "26 Refaca trans."}, {"30", "30 Ligue cartao "},
    {"31", "31 Probl.cartao "}, {"38", "38 Probl.cartao "}, {"40", "40 Refaca trans."}, {"41", "41 Probl.cartao "},
    {"43", "43 Probl.cartao "}, {"51", "51 Excede Limite"}, {"54", "54 Probl.cartao "}, {"55", "55 Senha Incor. "},
    {"56", "56 Probl.cartao "}, {"57", "57 Probl.cartao "}, {"58", "58 Trn nao perm."}, {"60", "60 Ligue cartao "},
    {"61", "61 Excede Limite"}, {"65", "65 Excede oper. "}, {"68", "68 Probl. cartao"}, {"76", "76 Probl.cartao "},
    {"77", "77 Ligue Cartao "}, {"78", "78 Probl.cartao "}, {"79", "79 Probl.cartao "},
    {"80", "80 Data invalida"}, {"81", "81 Refaca trans."}, {"83", "83 Probl.cartao "}, {"85", "85 Cadastro OK  "},
    {"86", "86 Parcela inval"}, {"87", "87 Prazo inval. "}, {"90", "90 Refaca Trans."}, {"91", "91 Refaca Trans."},
    {"N0", "Conta bloqueada "}, {"N1", "Via invalida    "}, {"N2", "Categoria inval."}, {"N3", "N3 Ligue cartao "},
    {"N4", "Agencia invalida"}, {"N5", "Ag/cc invalida  "}, {"N6", "N6 Ligue cartao "}, {"N7", "N7 Ligue cartao "},
    {"N8", "N8 Ligue cartao "}, {"NA", "NA Ligue cartao "}, {"NB", "CNPJ/CPF inval. "}, {"NR", "NR Trn. indisp. "},
    {"NS", "NS Qtd parcelas "}, {"NT", "NT Valor menor  "}, {"NU", "NU Vlr.par.menor"}, {"NV", "NV Valor maior  "},
    {"NW", "NW Qtd pacelas  "}, {"NX", "NX Vlr. disp.   "}, {"P1", "Erro cod. barras"}, {"P2", "Encargo invalido"},
    {"P3", "Data venc inval."}, {"P4", "Docum. vencido  "}, {"P5", "Valor dig inval."},
    {"P6", "Erro CMC7       "}, {"P7", "Terminal fechado"}, {"P8", "Valor nao permit"}, {"P9", "Cheque invalido "},
    {"PA", "Doc fora prazo  "}, {"PB", "Ult. NsuOK inval"}, {"PC", "Envie fechamento"}, {"PD", "Nao aceita cheq."},
    {"PE", "Nao ha encargos "}, {"PF", "Cheque ja utiliz"}, {"PG", "Fechar terminal "}, {"PH", "Terminal aberto "},
    {"PI", "Trn fora horario"}, {"PJ", "Cod.Pgto inexist"}, {"PK", "Compet.GPS inval"}, {"PL", "Indic. GPS inval"},
    {"PM", "Valor INSS inval"}, {"PN", "Vlr entid. inval"}, {"PO", "Vlr Juros invali"}, {"PP", "Vlr Tot GPS inv."},
    {"Q0", "Term. ja aberto "}, {"Q1", "Chq outro banco "}, {"Q2", "Ind.deposito inv"}, {"Q3", "Excede lim.depos"},
    {"Q4", "Q4 CSEG invalido"}, {"Q5", "Q5 ligue cartao "}, {"Y1", "Trn emv offline "}, {"Y3", "Trn emv off s/tx"},
    {"Z1", "Trn emv off neg."}, {"Z3", "Emv neg.off s/tx"}, {"FF", "FF erro indef.  "},
};

namespace {

// Shortens a table row to bit and handler, with the three filler bytes between them set to zero.
// It is undefined after the table so that the short name does not reach the code below.
#define P(b, h) {uint8_t(b), {0, 0, 0}, h}

}  // namespace

// Each row gives the MTI, the final handler, the number of pairs and the pairs themselves. The
// number must be kept equal to the pairs written, or run_field_handlers misses the last ones. A
// null handler means that the field is expected but nothing is done with it on its own; other code
// may still read it through FieldAt, as MatchExchange does with fields 11, 42 and 90.
const IsoResponseDefinition kBankResponseTable[kResponseDefinitionCount] = {
    {"0810", trata_resp_800, 11, {0, 0, 0},
     {P(1, nullptr), P(7, nullptr), P(11, nullptr), P(12, trata_bit12), P(13, nullptr), P(39, trata_bit39),
      P(42, nullptr), P(53, trata_bit53), P(62, trata_bit62_carga), P(70, PegaCodigoGeVevo_TrataBit62),
      P(127, trata_bit127)}},
    {"0210", trata_resp_200, 19, {0, 0, 0},
     {P(1, nullptr), P(2, trata_bit2), P(3, nullptr), P(4, nullptr), P(7, nullptr), P(11, nullptr),
      P(12, trata_bit12), P(13, nullptr), P(15, trata_bit15), P(32, nullptr), P(38, trata_bit38),
      P(39, trata_bit39), P(41, trata_bit41), P(42, trata_bit42), P(44, trata_bit44), P(49, nullptr),
      P(55, nullptr), P(62, trata_bit62), P(127, trata_bit127)}},
    {"0410", trata_resp_400, 16, {0, 0, 0},
     {P(1, nullptr), P(2, trata_bit2), P(3, nullptr), P(4, nullptr), P(7, nullptr), P(11, nullptr),
      P(12, trata_bit12), P(13, nullptr), P(32, nullptr), P(39, trata_bit39), P(41, trata_bit41),
      P(42, trata_bit42), P(49, nullptr), P(62, trata_bit62), P(90, nullptr), P(127, trata_bit127)}},
    {"0430", handle_resp_0430, 13, {0, 0, 0},
     {P(1, nullptr), P(3, nullptr), P(4, nullptr), P(7, nullptr), P(11, nullptr), P(12, nullptr), P(13, nullptr),
      P(32, nullptr), P(39, nullptr), P(41, nullptr), P(42, nullptr), P(90, nullptr), P(127, nullptr)}},
    {"9430", handle_resp_0430, 12, {0, 0, 0},
     {P(1, nullptr), P(3, nullptr), P(4, nullptr), P(7, nullptr), P(11, nullptr), P(13, nullptr), P(32, nullptr),
      P(39, nullptr), P(41, nullptr), P(42, nullptr), P(49, nullptr), P(90, nullptr)}},
    {"0600", handle_resp_0600, 9, {0, 0, 0},
     {P(1, nullptr), P(3, nullptr), P(7, nullptr), P(11, nullptr), P(12, nullptr), P(13, nullptr), P(42, nullptr),
      P(125, trata_bit125), P(127, nullptr)}},
    {"9600", handle_resp_9600, 9, {0, 0, 0},
     {P(1, nullptr), P(3, nullptr), P(7, nullptr), P(11, nullptr), P(12, nullptr), P(13, nullptr), P(42, nullptr),
      P(125, trata_bit125), P(127, nullptr)}},
    {"9010", trata_resp_9000, 16, {0, 0, 0},
     {P(1, nullptr), P(2, trata_bit2), P(3, nullptr), P(4, nullptr), P(7, nullptr), P(11, nullptr),
      P(12, nullptr), P(13, nullptr), P(32, nullptr), P(39, trata_bit39), P(41, nullptr), P(42, trata_bit42),
      P(49, nullptr), P(61, nullptr), P(62, trata_bit62), P(127, trata_bit127)}},
};

#undef P

// On 0 the index is left unchanged. On 1 it selects the row that later supplies both the field
// handlers and the final handler.
int find_response_def(const char* mti, uint16_t* index)
{
    for (size_t i = 0; i < kResponseDefinitionCount; ++i) {
        if (std::strncmp(kBankResponseTable[i].mti, mti, 4) == 0) {
            *index = uint16_t(i);
            return 1;
        }
    }
    return 0;
}

// Two kinds of failure are told apart: 0 for a field that is undefined or longer than its
// definition allows, and 1 with *remaining set to -1 when the message is too short or a length
// prefix is not numeric. The caller has to test both.
int split_msg_field(uint8_t bit, int32_t* remaining)
{
    // Bit 1 announces the secondary bitmap, which trata_msg_host has already decoded and passed
    // over, so nothing is taken from the cursor.
    if (bit == 1) return 1;
    uint16_t index = 0;
    if (!find_field_def(bit, &index) || kIsoFieldDefinitions[index].bit != bit) return 0;
    const IsoFieldDefinition& def = kIsoFieldDefinitions[index];
    HostAnswerState& a = Answer();
    int32_t length = 0;
    switch (def.lengthKind) {
    case kIsoFixed:
    case kIsoMmdd:
    case kIsoHhmmss:
    case kIsoMmddhhmmss:
    case kIsoYymm:
        // Binary fields travel as hexadecimal text and their maximum is in bits: 64 bits are 64 /
        // 8 * 2 = 16 characters.
        length = def.dataKind == kIsoBinary ? def.maxLength / 8 * 2 : def.maxLength;
        break;
    case kIsoLlvar:
    case kIsoLllvar: {
        const int digits = def.lengthKind == kIsoLlvar ? 2 : 3;
        // The prefix itself must lie within the message before its digits are read.
        if (*remaining < digits) {
            *remaining = -1;
            return 1;
        }
        for (int i = 0; i < digits; ++i) {
            const uint8_t c = a.cursor[i];
            if (c < '0' || c > '9') {
                *remaining = -1;
                return 1;
            }
            // A two-digit prefix "16" gives 1 and then 1 * 10 + 6 = 16. The cursor then passes the
            // two digits, so fieldPtr leads to the data and not to the prefix.
            length = length * 10 + (c - '0');
        }
        if (length > def.maxLength) return 0;
        a.cursor += digits;
        *remaining -= digits;
        break;
    }
    default:
        return 1;
    }
    // Checked before the pointer is stored, so a field that would run past the end of the message
    // stays null and no handler sees it.
    if (length > *remaining) {
        *remaining = -1;
        return 1;
    }
    a.fieldPtr[bit - 1] = a.cursor;
    a.fieldLen[bit - 1] = uint16_t(length);
    a.cursor += length;
    *remaining -= length;
    return 1;
}

int split_answer_fields(uint16_t bitmapLength, int32_t remaining)
{
    // Fields stand in the message in ascending order of their bits with nothing between them, so
    // each one present has to be cut to find the next, even if the response table does not list
    // it.
    for (int bit = 1; bit <= bitmapLength * 8; ++bit) {
        if (!BitIsSet(bit)) continue;
        if (!split_msg_field(uint8_t(bit), &remaining)) {
            PrintConsistencyError("CAMPO INDEFINIDO", nullptr, 0, false);
            return 0;
        }
        // The fields cut before the failure keep their pointers, which lets trata_msg_host still
        // mark a card number for the audit copy of a broken message.
        if (remaining < 0) {
            SizeError();
            return 0;
        }
    }
    return 1;
}

void run_field_handlers(uint16_t bitmapLength)
{
    const IsoResponseDefinition& def = kBankResponseTable[Answer().answerDefIndex];
    const int count = def.pairCount < kResponsePairsMax ? def.pairCount : kResponsePairsMax;
    // Handlers run in ascending order of bits, whatever the order in the table, and some rely on
    // it: field 39 stores the response code before trata_bit62 tests it, and field 62 may replace
    // the authorisation that field 38 gave.
    for (int bit = 1; bit <= bitmapLength * 8; ++bit) {
        if (!BitIsSet(bit)) continue;
        for (int i = 0; i < count; ++i) {
            if (def.pairs[i].bit != bit) continue;
            // The handler's return value is not used, so a field handler cannot stop the ones
            // after it or the final handler.
            if (def.pairs[i].handler && FieldAt(bit)) def.pairs[i].handler(FieldAt(bit), FieldLength(bit));
            break;
        }
    }
}

// Copies the message into the answer buffer and handles it from there. A longer message is cut to
// the buffer, and message must not overlap that buffer.
void trata_msg_host(const uint8_t* message, uint16_t length)
{
    HostAnswerState& a = Answer();
    const size_t n = length < sizeof a.hostMsg ? length : sizeof a.hostMsg;
    std::memcpy(a.hostMsg, message, n);
    a.hostMsgLength = uint16_t(n);
    trata_msg_host();
}

// Expects hostMsg and hostMsgLength to be filled already. The order is fixed: clear, decode the
// bitmaps, split, audit, match, field handlers, final handler. A failure on the way ends the
// handling without the steps after it.
void trata_msg_host()
{
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    b.currentCompany = nullptr;
    ClearHostMessageFields();
    ClearAnswerState();

    const uint16_t length = a.hostMsgLength < sizeof a.hostMsg ? a.hostMsgLength : uint16_t(sizeof a.hostMsg);
    std::memset(a.primaryBitmap, 0, sizeof a.primaryBitmap);
    std::memset(a.secondaryBitmap, 0, sizeof a.secondaryBitmap);
    // Four characters of MTI and 16 of primary bitmap, 20 in all, are the least that can be read
    // at all.
    if (length < 4 + 16 || !DecodeBitmap(a.hostMsg + 4, a.primaryBitmap)) {
        SizeError();
        return;
    }
    uint16_t bitmapLength = 8;
    // The first bit of the primary bitmap says that 16 more hexadecimal characters follow, which
    // raises the minimum length to 36.
    if (a.primaryBitmap[0] & 0x80) {
        if (length < 4 + 32 || !DecodeBitmap(a.hostMsg + 20, a.secondaryBitmap)) {
            SizeError();
            return;
        }
        bitmapLength = 16;
    }
    // The first field starts at offset 20 with one bitmap and at 36 with two.
    a.cursor = a.hostMsg + 4 + 2 * bitmapLength;
    char mti[5] = {};
    std::memcpy(mti, a.hostMsg, 4);
    if (!find_response_def(mti, &a.answerDefIndex)) {
        PrintConsistencyError("COD.RESPOSTA INDEFINIDO", a.hostMsg, 4, false);
        return;
    }
    std::memset(a.fieldPtr, 0, sizeof a.fieldPtr);
    std::memset(a.fieldLen, 0, sizeof a.fieldLen);
    const int32_t remaining = int32_t(length) - 4 - 2 * bitmapLength;
    const int split = split_answer_fields(bitmapLength, remaining);
    // The split's result is tested after the audit, not before, so that a message that cannot be
    // split is audited as well. Marking comes first because the audit copy depends on it.
    MarkSensitiveFields(mti);
    AuditReceivedHostMessage(a.hostMsg, length, kTraceId, "trata_msg_host", __FILE__, __LINE__);
    if (!split) return;

    if (IsProbe(mti)) {
        // A probe names its transaction in field 125, so the records start empty and trata_bit125
        // fills them.
        std::memset(&b.answerLog, 0, sizeof b.answerLog);
    } else {
        if (!MatchExchange(mti)) {
            DebugPrint("Resposta %s descartada", mti);
            return;
        }
        // Must precede the field handlers: the display text of field 39 and the receipt width for
        // field 62 depend on the company.
        SetCurrentCompanyOfRecord();
    }
    run_field_handlers(bitmapLength);
    if (const AnswerFinalHandler final = kBankResponseTable[a.answerDefIndex].final) final();
}

// Reads exactly eight hexadecimal digits, so no terminator is needed, and takes the width from
// bits 9 to 16 of the 32-bit value. "00005000" is 0x5000, and 0x5000 >> 9 = 40 columns.
uint32_t ReceiptColumns(const char* flags)
{
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const uint8_t c = uint8_t(flags[i]);
        const uint32_t nibble = c >= 'A' && c <= 'F' ? uint32_t(c - 'A' + 10) : uint32_t(c & 0x0F);
        value = value << 4 | nibble;
    }
    return (value >> 9) & 0xFF;
}

// out needs 41 bytes. The company's own text is preferred, then the built-in table, and a code
// found in neither is shown as its two characters.
uint16_t ResponseCodeDisplayText(const char code[2], char* out)
{
    char key[3] = {code[0], code[1], '\0'};
    if (!FindMessageText(Bank().currentCompany, key, out)) {
        const char* text = key;
        for (const ResponseCodeText& t : kBankResponseTexts) {
            if (std::memcmp(t.code, key, 2) == 0) {
                text = t.text;
                break;
            }
        }
        std::snprintf(out, 41, "%s", text);
    }
    // Ends the text at 40 characters whichever source filled it, so that strlen stays within the
    // buffer.
    out[40] = '\0';
    return uint16_t(std::strlen(out));
}

int trata_bit2(const uint8_t* start, uint16_t length)
{
    HostAnswerState& a = Answer();
    if (length == 0) return 0;
    // The field is cut into 4, 4, 10 and 1 characters. With 16 digits the third part gets 8 and
    // the fourth is empty; anything beyond 19 is not kept.
    static const uint16_t kWidths[4] = {4, 4, 10, 1};
    uint16_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const uint16_t left = uint16_t(length - at);
        const uint16_t n = left < kWidths[i] ? left : kWidths[i];
        CopyField(a.bit2Parts[i], start + at, n, kWidths[i]);
        at = uint16_t(at + n);
    }
    a.bit2Present = 1;
    return 0;
}

int trata_bit12(const uint8_t* start, uint16_t length)
{
    CopyField(reinterpret_cast<char*>(Main() + kLogTime), start, length, 6);
    return 0;
}

int trata_bit15(const uint8_t* start, uint16_t length)
{
    // A date of another length is ignored and the record keeps the value it was read with.
    if (length == 4) CopyField(reinterpret_cast<char*>(Main() + kLogSettlementDate), start, length, 4);
    return 0;
}

int trata_bit38(const uint8_t* start, uint16_t length)
{
    char* code = reinterpret_cast<char*>(Main() + kLogBrandNsu);
    CopyField(code, start, length, 6);
    char authorisation[10];
    // The nine-character authorisation is "000" and the six characters of the field: "123456" is
    // stored as "000123456". The buffer of ten includes the terminator.
    std::snprintf(authorisation, sizeof authorisation, "000%.6s", code);
    std::memcpy(Main() + kLogAuthorisation, authorisation, sizeof authorisation);
    return 0;
}

int trata_bit39(const uint8_t* start, uint16_t length)
{
    HostAnswerState& a = Answer();
    char code[3];
    ResponseCodeOfField(start, length, code);
    // Stored without a terminator, so readers compare two bytes. The code goes into the record and
    // its display text into the answer state for the reply.
    std::memcpy(Main() + kLogResponseCode, code, 2);
    a.textLength = ResponseCodeDisplayText(code, a.text);
    return 0;
}

int trata_bit41(const uint8_t* start, uint16_t length)
{
    CopyField(Answer().acqTerminal, start, length, 8);
    return 0;
}

int trata_bit42(const uint8_t* start, uint16_t length)
{
    CopyField(Answer().establishment, start, length, 15);
    return 0;
}

int trata_bit44(const uint8_t* start, uint16_t length)
{
    CopyField(Answer().bit44, start, length, 25);
    return 0;
}

int trata_bit53(const uint8_t* start, uint16_t length)
{
    CompanyTableEntry* company = Bank().currentCompany;
    // A field of any other length leaves the company's stored value as it was.
    if (company && length == 16) CopyField(company->field53, start, length, 16);
    return 0;
}

int trata_bit62_carga(const uint8_t* start, uint16_t length)
{
    HostAnswerState& a = Answer();
    // The field lies inside the answer buffer, which this unit owns.
    uint8_t* field = a.hostMsg + (start - a.hostMsg);
    // Control characters become spaces in place. The length does not change, so the pointers of
    // the other fields remain valid, and the audit copy was made before this.
    for (uint16_t i = 0; i < length; ++i)
        if (field[i] < 0x20) field[i] = ' ';
    return 0;
}

int trata_bit62(const uint8_t* start, uint16_t length)
{
    HostAnswerState& a = Answer();
    if (length == 0) return 0;
    // The first character decides. A space, 'M' or 'C' means nothing to take, 'F' introduces
    // receipt text, and anything else is read according to the processing code of the log record.
    const uint8_t first = start[0];
    if (first == ' ' || first == 'M' || first == 'C') return 0;
    if (first == 'F') {
        // The receipt is taken for an approval, as stored just before by field 39. The 'F' is not
        // part of the text.
        if (std::memcmp(Main() + kLogResponseCode, "00", 2) == 0) trata_cupom_host(start + 1, uint16_t(length - 1));
        return 0;
    }
    const char* pc = reinterpret_cast<const char*>(Main() + kLogProcessingCode);
    // Stores the first nine characters as the authorisation and the fourth to ninth as the brand
    // NSU: "000123456" gives "123456". Both buffers were zeroed for this answer, so a shorter
    // field copies zeros and not old characters.
    auto authorisationFrom = [&](char* text, size_t max) {
        CopyField(text, start, length, max);
        std::memcpy(Main() + kLogAuthorisation, text, 9);
        Main()[kLogAuthorisation + 9] = '\0';
        std::memcpy(Main() + kLogBrandNsu, text + 3, 6);
        Main()[kLogBrandNsu + 6] = '\0';
    };
    if (std::strcmp(pc, "932000") == 0 || std::strcmp(pc, "912000") == 0 || std::strcmp(pc, "922000") == 0) {
        authorisationFrom(a.bit62Text, 50);
    } else if (std::strcmp(pc, "903000") == 0) {
        authorisationFrom(a.bit62Text903, 74);
    } else if (std::strcmp(pc, "003800") == 0) {
        CopyField(a.bit62Text3800, start, length, 86);
    } else if (std::strcmp(pc, "002800") == 0 || std::strcmp(pc, "002890") == 0) {
        // The spans are not copies: they lead into the answer buffer, have no terminator, and hold
        // until the next answer overwrites it.
        a.bit62SpanA = start;
        a.bit62SpanALength = length;
    } else if (std::strcmp(pc, "002899") == 0) {
        a.bit62SpanB = start;
        a.bit62SpanBLength = length;
    }
    return 0;
}

// Splits the host's receipt text at '@' and adds it line by line after the establishment's header.
void trata_cupom_host(const uint8_t* start, uint16_t length)
{
    HostAnswerState& a = Answer();
    const CompanyTableEntry* company = Bank().currentCompany;
    if (!company || !company->cnf) return;
    a.receiptColumns = ReceiptColumns(reinterpret_cast<const char*>(company->cnf + 18));
    const uint32_t columns = a.receiptColumns;
    const char* text = reinterpret_cast<const char*>(start);
    const void* at = std::memchr(text, '@', length);
    const size_t firstLine = at ? size_t(static_cast<const char*>(at) - text) : length;
    // If the first line does not fit the width, the host's text is not used and
    // hostReceiptSupplied stays 0. A width of zero must stop here too, as the loop below would not
    // advance.
    if (firstLine > columns || columns == 0) return;
    a.hostReceiptSupplied = 1;
    // Chosen before any line is added: 38 columns or more take the header of 40, narrower ones
    // that of 20.
    AddEstablishmentHeader(columns >= 38 ? 40 : 20);
    size_t i = 0;
    while (i < length) {
        size_t n = 0;
        while (i + n < length && text[i + n] != '@' && n < columns) ++n;
        // A line longer than the width continues on the next one: 45 characters at 40 columns give
        // 40 and then 5. Two '@' in a row give an empty line.
        AddReceiptLine(text + i, uint16_t(n));
        i += n;
        // The separator is passed over once, also after a line that fills the width exactly, so
        // such a line is not followed by an empty one.
        if (i < length && text[i] == '@') ++i;
    }
    return;
}

int trata_bit125(const uint8_t* start, uint16_t length)
{
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    // Leading zeros are dropped and the rest is set to the right in six digits, so "000000123"
    // becomes "000123", the form in which the log is searched.
    size_t skip = 0;
    while (skip < length && start[skip] == '0') ++skip;
    const size_t n = length - skip < 6 ? length - skip : 6;
    char nsu[7];
    std::memset(nsu, '0', 6);
    std::memcpy(nsu + 6 - n, start + skip, n);
    nsu[6] = '\0';
    // Field 42 has no handler of its own for the probes, so the establishment is stored here. All
    // fields are already split, so their order does not matter.
    if (FieldAt(42)) CopyField(a.establishment, FieldAt(42), FieldLength(42), 15);
    bool found = false;
    int read = 1;
    if (FieldAt(42) && FieldLength(42) >= 15 && FieldAt(13) && FieldLength(13) >= 4) {
        char mmdd[5];
        CopyField(mmdd, FieldAt(13), 4, 4);
        // A probe names no company, so the record is searched by establishment, NSU and the date
        // in field 13.
        read = read_log_record_by_establishment(a.establishment, Main(), Comp(), nsu, mmdd);
        found = read == 0;
    }
    if (found) {
        SetCurrentCompanyOfRecord();
    } else if (!log_record_missing(read)) {
        // Unread is not "not in the log": the probe gets no answer (the host asks again), and the
        // cause is told.
        char text[112];
        std::snprintf(text, sizeof text, "Erro %d na leitura da LOG: consulta do host nao respondida (NSU:%.6s)", read,
                      nsu);
        WriteAuditText('\0', text, kTraceId, __func__, __FILE__, __LINE__);
        // Unlike the branch for a record that is not in the log, this one also clears the
        // establishment and sets no response code. The final handler still runs afterwards and
        // finds these values empty.
        std::memset(&b.answerLog, 0, sizeof b.answerLog);
        std::memset(a.establishment, 0, sizeof a.establishment);
        b.currentCompany = nullptr;
    } else {
        std::memset(&b.answerLog, 0, sizeof b.answerLog);
        b.currentCompany = nullptr;
        // Written into the emptied record, so that the final handler can tell a transaction that
        // is not in the log from one that was found.
        std::memcpy(Main() + kLogResponseCode, "80", 2);
    }
    return 0;
}

int trata_bit127(const uint8_t* start, uint16_t length)
{
    // The reference is set to the right in eleven digits: "12345" becomes "00000012345". A longer
    // field gives its first eleven characters.
    const size_t n = length < 11 ? length : 11;
    char reference[12];
    std::memset(reference, '0', 11);
    std::memcpy(reference + 11 - n, start, n);
    std::memcpy(Comp() + kCompHostReference, reference, 11);
    Main()[kLogHostNsu] = '0';
    // The main record holds nine characters, a '0' and the last eight of the reference:
    // "00000012345" is stored there as "000012345". The complement keeps all eleven.
    std::memcpy(Main() + kLogHostNsu + 1, reference + 3, 8);
    return 0;
}
