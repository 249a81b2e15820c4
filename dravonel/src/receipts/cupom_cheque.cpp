// cupom_cheque.cpp - the cheque query receipt, the account status texts and the titles of
// the transactions (see cupom.h).
//
// Bit 62 of the 9010: 0 query date DDMMYYYY (8), 8 not printed (6), 14 account status (2), 16
// holder's name (25), 41 number of returned cheques (2), 43 the cheques, 8 characters each: the
// cheque number (6) and its alinea code (2). Fields past the block's end read as empty; the list
// stops at the last whole cheque the block holds.
#include <cstdio>
#include <cstring>

#include "context.h"
#include "transaction_log.h"
#include "cupom.h"
#include "cupom_internal.h"
#include "nv_string.h"

using namespace receipts;

namespace {

// Turns a cheque query answer into a single printed copy and, on the way, records a restriction
// for the caller. The output goes through the query writers, so the same calls serve both receipt
// forms. BuildChequeQueryReceipt runs once from top to bottom: the titles and record fields first,
// then the account status, which decides whether the cheque list is printed, then the dates and
// the notice. The title and status lookups keep no state of their own; the result beyond the
// buffer is Bank().answer.secondaryCode.
constexpr size_t kChequeStatus = 14;
constexpr size_t kChequeHolder = 16;
constexpr size_t kChequeCount = 41;
constexpr size_t kChequeList = 43;
constexpr size_t kChequeEntry = 8;
// The mask has ten digit places, matching the 10-character account field: 0112345678 becomes
// 01.123456.7-8.
const char kAccountMask[] = "99.999999.9-9";

const char* const kNotice[] = {
    "ESTE DEMOSTRATIVO E VALIDO COMO",      "COMPROVANTE DE CONSULTA ATE ESTE",
    "MOMENTO, SENDO OS DADOS INFORMADOS DE", "RESPONSABILIDADE DO CLIENTE. ESTA",
    "CONSULTA NAO IMPLICA NA EXISTENCIA",   "DE SALDO E/OU GARANTIA DE PAGAMENTO.",
};

// Takes exactly two characters, so code needs no terminator and may point straight into the block;
// the third byte written is the NUL.
void SetSecondaryCode(const char* code)
{
    char* out = Bank().answer.secondaryCode;
    std::memcpy(out, code, 2);
    out[2] = '\0';
}

// The processing code is tried first. A code that is given but not in ProductTitle's table yields
// an empty title, and the second call, with a null code, then falls back to the transaction code.
// When both fail, neither the title nor its empty line is written.
void Title(const uint8_t* main)
{
    char code[7], title[kReceiptColumns + 1];
    FieldText(main + kLogProcessingCode, 6, code);
    const int installments = FieldNumber(main + kLogInstallments, 3);
    ProductTitle(code, main[kLogTrnCode], installments, title);
    if (!title[0]) ProductTitle(nullptr, main[kLogTrnCode], installments, title);
    if (!title[0]) return;
    AddQueryReceiptText(title);
    QueryEmptyLine();
}

}  // namespace

// Reads two bytes of code without looking for a terminator, so the caller must supply both;
// BuildChequeQueryReceipt pads short statuses for this reason.
const char* ChequeStatusText(const char* code)
{
    if (std::memcmp(code, "00", 2) == 0) return "SEM RESTRICOES";
    if (NV_StrCaseCompareBytes(code, "N0", 2) == 0) return "CONTA BLOQUEADA";
    if (NV_StrCaseCompareBytes(code, "N5", 2) == 0) return "AG/CONTA INVALIDA";
    return "OUTROS";
}

void ProductTitle(const char* processingCode, uint8_t trnCode, int installments, char* out)
{
    const char* title = "";
    // A non-empty code rules out the switch below even when the table does not know it, so the
    // fallback to the transaction code is left to the caller.
    if (processingCode && processingCode[0]) {
        static const char* const kByCode[][2] = {
            {"903000", "COMPRA PRIVATE LABEL"},
            {"912000", "COMPRA CONVENIO VOUCHER"},
            {"922000", "SALDO CONVENIO"},
            {"932000", "COMPRA CONVENIO COMBUSTIVEL"},
        };
        for (const auto& entry : kByCode)
            if (std::strcmp(processingCode, entry[0]) == 0) title = entry[1];
    } else {
        switch (trnCode) {
        case 32:
        case 33: title = "COMPRA CARTAO DEBITO"; break;
        case 34: title = "COMPRA CARTAO DEB PREDATADA"; break;
        case 36: title = "COMPRA PARCELADA C/ENTRADA"; break;
        case 37: title = "DEMONSTRATIVO PAGTO C/K9R"; break;
        case 38: title = "COMPRA PARCELADA S/ENTRADA"; break;
        case 48:
        // These two codes cover both forms of credit sale, so the count decides: 0 or 1 gives the
        // at-sight title, 2 or more the instalment title.
        case 50: title = installments > 1 ? "COMPRA CREDITO PARCELADA" : "COMPRA CREDITO A VISTA"; break;
        case 56:
        case 57: title = "COMPRA CREDITO PARCELADA"; break;
        case 63: title = "CONSULTA PARC CREDITO"; break;
        case 112: title = "CONSULTA DE CHEQUES"; break;
        default: break;
        }
    }
    std::snprintf(out, kReceiptColumns + 1, "%s", title);
}

int BuildChequeQueryReceipt(const CompanyTableEntry*, const uint8_t* block, uint16_t length)
{
    const HostAnswerState& a = Bank().answer;
    const uint8_t* main = Bank().answerLog.main;
    const uint8_t* complement = Bank().answerLog.complement;
    char company[9], merchant[16], terminal[9];

    AddQueryReceiptText(kAcquirer);
    Title(main);
    AddQueryEstablishmentHeader(int(kReceiptLineWidth));
    FieldText(main + kLogCompany, 8, company);
    FieldText(main + kLogEstablishment, 15, merchant);
    FieldText(main + kLogTerminalId, 8, terminal);
    QueryLine("%s   %s   %s", company, merchant, terminal);
    QueryEmptyLine();
    const uint8_t* d = main + kLogDate;
    const uint8_t* t = main + kLogTime;
    QueryLine("DT/HORA CONSULTA: %c%c/%c%c/%c%c%c%c %c%c:%c%c:%c%c", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
              t[0], t[1], t[2], t[3], t[4], t[5]);
    // Without bit 2 in the answer the agency and account line is left out altogether.
    if (a.bit2Present) {
        char agency[5], account[11], masked[16];
        FieldText(a.bit2Parts[1], 4, agency);
        FieldText(a.bit2Parts[2], 10, account);
        FillDigitMask(account, kAccountMask, masked, sizeof masked);
        QueryLine("AGENCIA: %s    CONTA: %s", agency, masked);
    }

    char status[3], holder[26], count[3];
    BlockText(block, length, kChequeStatus, 2, status);
    // Fills a short status to two characters, so that \"N\" becomes \"N \" and an empty one two
    // blanks. The memset overwrites the old NUL, hence the terminator set again on the next line.
    if (std::strlen(status) < 2) std::memset(status + std::strlen(status), ' ', 2 - std::strlen(status));
    status[2] = '\0';
    QueryLine("SITUACAO DA CONTA: %s", ChequeStatusText(status));
    BlockText(block, length, kChequeHolder, 25, holder);
    QueryLine("NOME: %s", holder);
    QueryEmptyLine();

    // A restricted account reports its status as the secondary code and gets no cheque list. Only
    // \"00\" goes on to the cheques, whose alineas may then set the code instead.
    if (std::memcmp(status, "00", 2) != 0) {
        SetSecondaryCode(status);
    } else {
        AddQueryReceiptText("CHEQUE  ALINEA");
        BlockText(block, length, kChequeCount, 2, count);
        const size_t announced = size_t(FieldNumber(count, 2));
        // Counts whole entries only, and the length test keeps the unsigned subtraction from
        // wrapping. A length of 70 leaves 27 bytes after offset 43, which is 3 cheques; the last 3
        // bytes are not read.
        const size_t held = length > kChequeList ? (length - kChequeList) / kChequeEntry : 0;
        // The smaller number wins, so an announced count larger than the block cannot lead the
        // loop past its end.
        const size_t cheques = announced < held ? announced : held;
        for (size_t i = 0; i < cheques; ++i) {
            const uint8_t* entry = block + kChequeList + i * kChequeEntry;
            char number[7], alinea[3];
            FieldText(entry, 6, number);
            FieldText(entry + 6, 2, alinea);
            QueryLine("%s    %s", number, alinea);
            // Each restricted cheque overwrites the code of the one before, so the last one in the
            // list is reported: alineas 11, 00, 12 leave 12. When all are \"00\" the secondary
            // code keeps the value it had.
            if (std::memcmp(entry + 6, "00", 2) != 0) SetSecondaryCode(reinterpret_cast<const char*>(entry + 6));
        }
        QueryEmptyLine();
        AddQueryReceiptText("ALINEA \"00\" NADA CONSTA");
        AddQueryReceiptText("DIFERENTE DE \"00\" CHEQUE COM RESTRICAO");
        QueryEmptyLine();
    }

    char day[3], month[3], year[5], reference[12];
    // The query date comes from the block, unlike the date and time line above, which comes from
    // the main record; a short block leaves its parts empty.
    BlockText(block, length, 0, 2, day);
    BlockText(block, length, 2, 2, month);
    BlockText(block, length, 4, 4, year);
    FieldText(complement + kCompHostReference, 11, reference);
    QueryLine("DATA: %s/%s/%s NSU: %s", day, month, year, reference);
    QueryEmptyLine();
    for (const char* line : kNotice) AddQueryReceiptText(line);
    QueryEmptyLine();
    AddQueryReceiptText(kClosingLine);
    return 0;
}
