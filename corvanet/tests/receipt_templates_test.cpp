// The receipts built from templates for an establishment: the lines of each template in the wide
// and the narrow form, the stamp of the transaction's own date and time, the reduced ticket's
// optional lines, and the offline receipts' date.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "company_entry.h"
#include "field_builder_sources.h"
#include "framework_test_support.h"
#include "host_answer.h"
#include "host_answer_reply.h"
#include "module_config.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "receipt_lines.h"
#include "receipts.h"

namespace {

// 15 March 2024, 12:00 local time: a later day than the transaction's.
int March15(clockid_t id, struct timespec* ts)
{
    if (id != CLOCK_REALTIME) return clock_gettime(id, ts);
    ts->tv_sec = fwtest::LocalSeconds(2024, 3, 15, 12, 0, 0);
    ts->tv_nsec = 0;
    return 0;
}

using rcpttest::Lines;

void Set(char* field, size_t width, const char* text)
{
    SetLogText(field, width, text);
}

class ReceiptTemplate : public ::testing::Test {
protected:
    void SetUp() override
    {
        nv_sys.clock_gettime = March15;
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        Establishments().count += 1;
        e->companyRecord = static_cast<uint8_t*>(NV_MemMallocZero(kCompanyRecordSize));
        e->acquirerConfig = static_cast<AcquirerConfig*>(NV_MemMallocZero(sizeof(AcquirerConfig)));
        ASSERT_NE(e->companyRecord, nullptr);
        ASSERT_NE(e->acquirerConfig, nullptr);
        e->companyRecord[260] = 1;  // one header line
        std::memcpy(e->companyRecord + 262, "LOJA TESTE", 10);
        SetColumns(40);

        HostAnswerWork& w = HostAnswer();
        std::memset(&w, 0, sizeof w);
        w.establishmentIndex = 0;
        std::memcpy(w.responseCode, "00", 3);
        std::snprintf(w.establishment, sizeof w.establishment, "1234567890");
        std::snprintf(w.maskedCard, sizeof w.maskedCard, "411111******1111");
        TransactionLogRecord& r = w.log;
        Set(r.responseCode, sizeof r.responseCode, "00");
        Set(r.terminalId, sizeof r.terminalId, "TERM0001");
        Set(r.hostNsu, sizeof r.hostNsu, "000012345");
        Set(r.amount, sizeof r.amount, "000000001000");
        Set(r.cardNumber, sizeof r.cardNumber, "411111******1111");
        Set(r.authorisation, sizeof r.authorisation, "123456");
        Set(r.instalments, sizeof r.instalments, "03");
        Set(r.processingCode, sizeof r.processingCode, "002000");
        Set(r.preDated, sizeof r.preDated, "0410");
        // The answer's local date and time (bits 13 and 12): 5 March, 10:11:12.
        std::memcpy(r.date, "0305", 4);
        std::memcpy(r.time, "101112", 6);
        ResetReceiptsForTest();
    }
    void TearDown() override
    {
        ResetEstablishmentsForTest();
        ResetFieldBuilderSourcesForTest();
        std::memset(&HostAnswer(), 0, sizeof(HostAnswerWork));
        HostAnswer().establishmentIndex = -1;
        NV_SyscallReset();
    }
    // The printer's column count in the company record (bits 9 to 16 of 8 hexadecimal digits).
    static void SetColumns(unsigned columns)
    {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", columns << 9);
        std::memcpy(Establishments().entries[0].companyRecord + 18, hex, 8);
    }
    static AcquirerConfig& Settings() { return *Establishments().entries[0].acquirerConfig; }
};

const char kTarvoWide[] = "                               (Tarvo)";
const char kTarvoNarrow[] = "             (Tarvo)";
const char kCorvanet[] = "               CORVANET";
const char kShop[] = "      CORV SHOP";

// The common blocks with the transaction's own date and time (not the clock's 15 March).
const std::vector<std::string> kWideBlock = {"ESTAB: 1234567890", "N. CARTAO: 411111******1111",
                                             "05/03 10:11:12  TERM.:TERM0001", "DOC:  12345     VALOR: 10,00"};
const std::vector<std::string> kNarrowBlock = {"ESTAB.: 1234567890", "N. CARTAO:", "411111******1111",
                                               "05/03  10:11:12", "TERM.: TERM0001", "DOC: 12345", "VALOR:10,00"};

// A 39-column line: left, blanks, and right ending at column 39.
std::string At39(const std::string& left, const std::string& right)
{
    return left + std::string(39 - left.size() - right.size(), ' ') + right;
}

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(ReceiptTemplate, EveryTemplateInItsWideAndNarrowForm)
{
    struct Case {
        const char* name;
        uint8_t kind;
        unsigned columns;
        std::vector<std::string> lines;
    };
    const std::vector<std::string> head = {"LOJA TESTE", " "};
    const std::vector<Case> cases = {
        {"debit", 0x20, 40,
         Join({head, {"     DEBITO EM CONTA CORRENTE", " "}, kWideBlock, {" ", kCorvanet, " ", kTarvoWide}})},
        {"pre-dated wide", 0x22, 40,
         Join({head, {"  DEBITO EM CONTA CORRENTE PRE-DATADO", " "}, kWideBlock,
               {"DATA LANCAMENTO: 10/04", " ", " ", kCorvanet, " ", " ", kTarvoWide}})},
        {"pre-dated narrow", 0x22, 32,
         Join({head, {" DEBITO  PRE-DATADO"}, kNarrowBlock,
               {"DATA LANCAMENTO: 10/04", " ", " ", kShop, " ", " ", kTarvoNarrow}})},
        {"installment wide", 0x24, 40,
         Join({head, {"  DEBITO EM CONTA CORRENTE PARCELADO", " "}, kWideBlock,
               {"NUMERO DE PARCELAS:  03", " ", kCorvanet, " ", kTarvoWide}})},
        {"installment narrow", 0x26, 32,
         Join({head, {"DEBITO PARCELADO"}, kNarrowBlock, {"PARCELAS:  03", " ", kShop, " ", " ", kTarvoNarrow, " "}})},
        {"credit wide", '0', 40,
         Join({head, {"    COMPRA COM CARTAO DE CREDITO", " ", " "}, kWideBlock,
               {"PARCELAS: 03    COD.AUTORIZ: 123456", "    RECONHECO E PAGAREI A DIVIDA", "         AQUI REPRESENTADA",
                " ", "    ----------------------------------", "               ASSINATURA", " ", kCorvanet,
                kTarvoWide}})},
        {"credit narrow", '0', 32,
         Join({head, {" COMPRA C. CREDITO", " ", " "}, kNarrowBlock,
               {"PARCELAS: 03", "COD.AUTORIZ.: 123456", " ", "RECONHECO E PAGAREI", "ESTA DIVIDA", " ", " ",
                "--------------------", "     ASSINATURA", kShop, " ", " ", kTarvoNarrow, " "}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAnswerWork& w = HostAnswer();
        w.receiptLength = 0;
        SetColumns(c.columns);
        BuildReceiptByKind(c.kind);
        EXPECT_EQ(Lines(), c.lines);
    }
}

// The capture of the 0410's bit 90 (original data elements) in the layout-L0503 answer table.
HostFieldCapture OriginalDataCapture()
{
    const HostResponseTables& t = CorvanetL0503ResponseTables();
    for (int i = 0; i < t.entryCount; ++i) {
        if (std::strcmp(t.entries[i].mti, "0410") != 0) continue;
        for (const IsoResponsePair& p : t.entries[i].pairs)
            if (p.bit == 90) return p.capture;
    }
    return nullptr;
}

// The cancellation receipts show the cancelled document at column 13 and the institution (the
// original acquirer's identification from bit 90) at column 30, then the cancelled transaction's
// date and time from bit 90. The document is the cancelled sale's whole host reference, which
// the 0410's handling puts there after bit 90 was taken (the cancellation's own record keeps only
// six characters of it).
TEST_F(ReceiptTemplate, CancellationReceiptsNameTheCancelledDocumentAndTheInstitution)
{
    const HostFieldCapture capture = OriginalDataCapture();
    ASSERT_NE(capture, nullptr);
    struct Case {
        const char* name;
        uint8_t kind;
        const char* title;
        const char* reference;  // the cancelled sale's host reference
        std::string bit90;
        const char* docLine;
        const char* dateLine;
    } const cases[] = {
        {"debit", 0x23, "CANCELAMENTO COMPRA- CARTAO DE DEBITO", "987654321",
         "0200" "000777" "0301" "093000" "41111100000" "00000000000", "DOC.CANCEL.: 987654321  INST.:411111",
         "DATA CANCEL:01/03 HORA CANCEL:09:30:00"},
        {"credit", '6', "CANCELAMENTO COMPRA- CARTAO DE CREDITO", "000000123",
         "0200" "000778" "1231" "235959" "52000000000" "00000000000", "DOC.CANCEL.: 000000123  INST.:520000",
         "DATA CANCEL:31/12 HORA CANCEL:23:59:59"},
        {"bit 90 without the acquirer field", 0x23, "CANCELAMENTO COMPRA- CARTAO DE DEBITO", "987654321",
         "0200" "000779" "0302" "101010", "DOC.CANCEL.: 987654321  INST.:",
         "DATA CANCEL:02/03 HORA CANCEL:10:10:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostAnswerWork& w = HostAnswer();
        // What the cancellation's record holds of the reference: its first six characters.
        Set(w.log.document, sizeof w.log.document, std::string(c.reference, 6).c_str());
        w.receiptLength = 0;
        capture(c.bit90.data(), uint16_t(c.bit90.size()));
        SetOriginalDocument(c.reference);
        BuildReceiptByKind(c.kind);
        const std::vector<std::string> expected =
            Join({{"LOJA TESTE", " ", c.title, " "}, kWideBlock,
                  {c.docLine, c.dateLine, " ", kCorvanet, " ", kTarvoWide}});
        EXPECT_EQ(Lines(), expected);
    }
}

TEST_F(ReceiptTemplate, ReducedTicketLinesOfWithdrawalAndPreDatedDebit)
{
    Settings().reducedTicket = 1;
    HostAnswerWork& w = HostAnswer();
    struct Case {
        const char* name;
        uint8_t code;
        const char* processingCode;
        const char* cash;
        const char* preDated;
        std::vector<std::string> wanted;    // in this order among the reduced ticket's lines
        std::vector<std::string> unwanted;  // prefixes of lines that must not be there
    } const cases[] = {
        {"purchase with withdrawal", 0x20, "090000", "000000002000", "",
         {At39("COMPRE&SAQUE", "VALOR:10,00"), At39("VLR SAQUE: 20,00", "VLR TOT: 30,00"),
          "NUMERO DE PARCELAS: 3", "1234567890 DOC:000012345  (Tarvo)"},
         {"DATA DEBITO"}},
        {"purchase without a withdrawal amount", 0x20, "090000", "000000000000", "", {}, {"VLR SAQUE"}},
        // 10 March lies before today (15 March): the debit date is in the next year.
        {"pre-dated debit in the next year", 0x22, "002000", "", "0310",
         {At39("DEBITO PRE-DAT.", "VALOR:10,00"), "NUMERO DE PARCELAS: 3", "DATA DEBITO: 10/03/2025"},
         {"VLR SAQUE"}},
        {"pre-dated debit later this year", 0x22, "002000", "", "0410", {"DATA DEBITO: 10/04/2024"}, {}},
        {"pre-dated debit without its date", 0x22, "002000", "", "", {}, {"DATA DEBITO"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.receiptLength = 0;
        w.log.code = c.code;
        Set(w.log.processingCode, sizeof w.log.processingCode, c.processingCode);
        Set(w.log.cashAmount, sizeof w.log.cashAmount, c.cash);
        Set(w.log.preDated, sizeof w.log.preDated, c.preDated);
        Set(w.complement.hostAmount, sizeof w.complement.hostAmount, "000000003000");
        BuildReceiptByKind(c.code);
        const std::vector<std::string> lines = Lines();
        std::vector<std::string> ticket;
        for (const std::string& l : lines) {
            if (l == "/") break;
            ticket.push_back(l);
        }
        ASSERT_LT(ticket.size(), lines.size()) << "a copy separator follows the reduced ticket";
        size_t from = 0;
        for (const std::string& want : c.wanted) {
            size_t at = from;
            while (at < ticket.size() && ticket[at] != want) ++at;
            EXPECT_LT(at, ticket.size()) << "missing or out of order: " << want;
            if (at < ticket.size()) from = at + 1;
        }
        for (const std::string& l : ticket)
            for (const std::string& no : c.unwanted) EXPECT_NE(l.rfind(no, 0), 0u) << l;
    }
}

// The host's receipt text of bit 62 ('F', lines separated by 0x40) by copies, reduced ticket,
// bit 47 and balance query.
TEST_F(ReceiptTemplate, HostReceiptTextLayouts)
{
    HostAnswerWork& w = HostAnswer();
    const std::string dashes(38, '-');
    const std::vector<std::string> head = {"LOJA TESTE", " "};
    const std::vector<std::string> host = {"VIA CLIENTE", "CARTAO 411111******1111", "TOT.  10,00", "SALDO DISP. 5,00",
                                           kTarvoWide};
    const std::vector<std::string> hostNoBalance = {"VIA CLIENTE", "CARTAO 411111******1111", "TOT.  10,00", kTarvoWide};
    const std::string bit47 = "002013LINHA1\x40LINHA2";
    struct Case {
        const char* name;
        int copies;
        int reduced;
        const char* processingCode;
        bool withBit47;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"one copy: the cut first, then the copy", 1, 0, "002000", true,
         Join({{dashes, " ", "/"}, head, host})},
        {"two copies with bit 47: its lines, then the host text again", 2, 0, "002000", true,
         Join({head, host, {"LINHA1", "LINHA2", kTarvoWide, "/"}, host})},
        {"two copies without bit 47", 2, 0, "002000", false, Join({head, host})},
        {"balance query: the second copy without the balance", 2, 0, "183000", false,
         Join({head, host, {"/"}, hostNoBalance})},
    };
    const std::string bit62 = "FVIA CLIENTE\x40" "CARTAO [CARTAO]\x40TOTAL 10,00\x40SALDO DISP. 5,00";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.receiptLength = 0;
        Settings().reducedTicket = c.reduced;
        Set(w.log.processingCode, sizeof w.log.processingCode, c.processingCode);
        w.fields[47] = c.withBit47 ? HostFieldSlot{bit47.data(), uint16_t(bit47.size())} : HostFieldSlot{};
        AppendHostReceiptText(bit62.data(), bit62.size(), c.copies);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(w.hostSendsReceipt, 1);
    }

    // With the reduced ticket, two copies start with it and stop after the host text.
    w.receiptLength = 0;
    Settings().reducedTicket = 1;
    w.fields[47] = {bit47.data(), uint16_t(bit47.size())};
    Set(w.log.processingCode, sizeof w.log.processingCode, "002000");
    AppendHostReceiptText(bit62.data(), bit62.size(), 2);
    std::vector<std::string> lines = Lines();
    const auto cut = std::find(lines.begin(), lines.end(), "/");
    ASSERT_NE(cut, lines.end());
    EXPECT_EQ(std::vector<std::string>(cut + 1, lines.end()), Join({head, host}));

    // Without the reduced ticket, a record without its authorisation code takes the one of the text.
    w.receiptLength = 0;
    w.fields[47] = {};
    Settings().reducedTicket = 0;
    std::memset(w.log.authorisation, 0, sizeof w.log.authorisation);
    const std::string withCode = "FAUTORIZACAO: 654321\x40OUTRA";
    AppendHostReceiptText(withCode.data(), withCode.size(), 2);
    EXPECT_EQ(std::string(w.log.authorisation, 6), "654321");
    EXPECT_EQ(Lines(), Join({head, {"AUTORIZACAO: 654321", "OUTRA", kTarvoWide}}));

    // Nothing for a declined answer.
    w.receiptLength = 0;
    std::memcpy(w.responseCode, "05", 3);
    Set(w.log.responseCode, sizeof w.log.responseCode, "05");
    AppendHostReceiptText(bit62.data(), bit62.size(), 2);
    EXPECT_EQ(w.receiptLength, 0);
}

// The reduced ticket's balance line is the "SALDO DISP" text of bit 62 up to its separator, cut
// at 39 characters; a bit-62 display text without it prints nothing.
TEST_F(ReceiptTemplate, ReducedTicketBalanceLineFromBit62)
{
    HostAnswerWork& w = HostAnswer();
    w.log.code = 32;
    Set(w.log.processingCode, sizeof w.log.processingCode, "183000");
    struct Case {
        std::string bit62;
        std::string line;  // "" for none
    } const cases[] = {
        {"FVOUCHER\x40SALDO DISP. R$ 50,00\x40OBRIGADO", "SALDO DISP. R$ 50,00"},
        {"FSALDO DISP" + std::string(40, '9'), "SALDO DISP" + std::string(29, '9')},
        {"TAPROVADA", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bit62);
        w.fields[62] = {c.bit62.data(), uint16_t(c.bit62.size())};
        std::snprintf(w.balanceText, sizeof w.balanceText, "%s", c.bit62.substr(1, 16).c_str());
        w.receiptLength = 0;
        BuildReducedTicket(0);
        std::string found;
        for (const std::string& l : Lines())
            if (l.rfind("SALDO", 0) == 0 || l == w.balanceText) found = l;
        EXPECT_EQ(found, c.line);
    }
    w.fields[62] = {};
}

// The offline receipts print the transaction's date and time with the year that completes it; a
// reprint never prints the cryptogram kept from the last chip message built, which is another
// transaction's.
TEST_F(ReceiptTemplate, OfflineReceiptsStampAndReprintCryptogram)
{
    HostAnswerWork& w = HostAnswer();
    Set(w.log.establishment, sizeof w.log.establishment, "000000123456789");
    Set(w.log.company, sizeof w.log.company, "EMP00001");
    w.log.code = 48;
    std::snprintf(MutableKeptBuilderValues().cryptogram, sizeof KeptBuilderValues().cryptogram, "A1B2C3D4E5F60718");
    auto Has = [](const std::string& prefix) {
        for (const std::string& l : Lines())
            if (l.rfind(prefix, 0) == 0) return l;
        return std::string();
    };

    BuildOfflineReceipt();
    EXPECT_EQ(Has("ESTAB.: "), "ESTAB.: 123456789            05.03.24");
    EXPECT_EQ(Has("TERM:PV"), "TERM:PV000000/123456         10:11:12");
    EXPECT_EQ(Has("ARQC: "), "ARQC: A1B2C3D4E5F60718");

    BuildOfflineReprintReceipt();
    EXPECT_EQ(Has("ESTAB.: "), "ESTAB.: 123456789            05.03.24");
    EXPECT_NE(Has("              REIMPRESSO"), "");
    EXPECT_EQ(Has("ARQC:"), "");

    // A December transaction reprinted in January belongs to the year before.
    std::memcpy(w.log.date, "1231", 4);
    nv_sys.clock_gettime = [](clockid_t id, struct timespec* ts) {
        if (id != CLOCK_REALTIME) return clock_gettime(id, ts);
        ts->tv_sec = fwtest::LocalSeconds(2025, 1, 1, 9, 0, 0);
        ts->tv_nsec = 0;
        return 0;
    };
    BuildOfflineReprintReceipt();
    EXPECT_EQ(Has("ESTAB.: "), "ESTAB.: 123456789            31.12.24");

    w.log.code = 0x23;
    BuildOfflineCancelReceipt();
    EXPECT_EQ(Has("ESTAB.: "), "ESTAB.: 000000123456789    31.12.24");
    EXPECT_EQ(Has("TERM:"), "TERM:EMP00001/123456    10:11:12");

    // Without header lines the offline receipt still opens with its empty line; the
    // cancellation's starts with "CORV".
    const std::string corv = std::string(17, ' ') + "CORV";
    Establishments().entries[0].companyRecord[260] = 0;
    w.log.code = 48;
    BuildOfflineReceipt();
    ASSERT_GE(Lines().size(), 2u);
    EXPECT_EQ(Lines()[0], " ");
    EXPECT_EQ(Lines()[1], corv);
    w.log.code = 0x23;
    BuildOfflineCancelReceipt();
    ASSERT_GE(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], corv);
}

// The title of an offline approval's receipt comes from the code the transaction had before it
// went offline: the credit sales '0' to '3', '8', '9' and ';' to '>' are titled as credit, the
// debit kinds as debit (voucher under processing code "183000"), and any other code gets no title
// (the cancellations '6', '7' and ':' among them), first printed or reprinted.
TEST_F(ReceiptTemplate, OfflineReceiptTitleByTheCodeBeforeOffline)
{
    HostAnswerWork& w = HostAnswer();
    Set(w.log.establishment, sizeof w.log.establishment, "000000123456789");
    Set(w.log.company, sizeof w.log.company, "EMP00001");
    w.log.code = kLogCodeOfflineApproved;
    MutableKeptBuilderValues().cryptogram[0] = '\0';
    const std::string credit = "VENDA CREDITO OFFLINE SMART CARD", debit = "VENDA DEBITO OFFLINE SMART CARD",
                      voucher = "VENDA VOUCHER OFFLINE SMART CARD", none;
    struct Case {
        uint8_t original;
        const char* processingCode;
        const std::string& title;  // empty: no title line
    } const cases[] = {
        {'0', "003000", credit}, {'1', "003000", credit}, {'2', "003000", credit}, {'3', "003000", credit},
        {'8', "003000", credit}, {'9', "003000", credit}, {';', "003000", credit}, {'<', "003000", credit},
        {'=', "003000", credit}, {'>', "003000", credit}, {'4', "003000", none},   {'5', "003000", none},
        {'6', "003000", none},   {'7', "003000", none},   {':', "003000", none},   {'?', "003000", none},
        {'/', "003000", none},   {'@', "003000", none},   {0x20, "002000", debit}, {0x22, "002000", debit},
        {0x24, "002000", debit}, {0x26, "002000", debit}, {0x28, "002000", debit}, {0x20, "183000", voucher},
        {0x21, "002000", none},  {0x23, "002000", none},  {0x2A, "002000", none},  {16, "003000", none},
    };
    for (const Case& c : cases) {
        w.complement.offlineOriginalCode = c.original;
        Set(w.log.processingCode, sizeof w.log.processingCode, c.processingCode);
        for (bool reprint : {false, true}) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", unsigned(c.original));
            SCOPED_TRACE(std::string("code before offline ") + code + ", processing code " + c.processingCode +
                         (reprint ? ", reprint" : ""));
            if (reprint) BuildOfflineReprintReceipt();
            else BuildOfflineReceipt();
            const std::vector<std::string> lines = Lines();
            // The title is the line after the document's.
            auto doc = std::find_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.rfind("COMPROV(DOC): ", 0) == 0; });
            ASSERT_NE(doc, lines.end());
            ASSERT_NE(doc + 1, lines.end());
            // Without a title the reprint's mark, else the total, follows the document's line.
            const std::string next = doc[1];
            if (!c.title.empty()) EXPECT_EQ(next, c.title);
            else if (reprint) EXPECT_EQ(next, "              REIMPRESSO");
            else EXPECT_EQ(next.rfind("TOT. APROVADO: ", 0), 0u) << next;
            for (const std::string& l : lines)
                EXPECT_EQ(l.find("OFFLINE SMART CARD") != std::string::npos, l == c.title) << l;
        }
    }
}

// The last lines of the offline receipt follow what the chip told of the cardholder's verification
// (the two extra codes of its decision, kept in the complement): a signature asked (first code
// not '0') gets an empty line and the signature title, a PIN verified (second code '1') its line,
// and only a receipt asking neither says the issuer approved it. The same lines close the receipt
// of an offline approval and of a chip sale the host approved, first printed or reprinted, on a
// wide and a narrow printer.
TEST_F(ReceiptTemplate, OfflineReceiptEndsWithTheCardholderVerification)
{
    HostAnswerWork& w = HostAnswer();
    Set(w.log.establishment, sizeof w.log.establishment, "000000123456789");
    Set(w.log.company, sizeof w.log.company, "EMP00001");
    const std::vector<std::string> signature = {" ", "ASSINATURA DO CLIENTE", " "};
    const std::vector<std::string> pin = {"AUTORIZADA MEDIANTE SENHA PESSOAL", " "};
    const std::vector<std::string> neither = {"TRANSACAO APROVADA PELO EMISSOR", " "};
    const std::vector<std::string> both = {" ", "ASSINATURA DO CLIENTE", "AUTORIZADA MEDIANTE SENHA PESSOAL", " "};
    struct Case {
        const char* codes;  // the complement's two extra codes ("" for none kept)
        std::vector<std::string> tail;
    } const cases[] = {
        {"10", signature}, {"20", signature}, {"", signature}, {"01", pin},
        {"00", neither},   {"0A", neither},   {"11", both},
    };
    struct Form {
        uint8_t code;   // the log record's code
        bool offline;   // its receipt names the offline approval
    } const forms[] = {{kLogCodeOfflineApproved, true}, {48, false}};
    for (unsigned columns : {40u, 32u}) {
        SetColumns(columns);
        for (const Form& f : forms) {
            w.log.code = f.code;
            w.complement.offlineOriginalCode = '0';
            Set(w.log.instalments, sizeof w.log.instalments, "00");
            for (const Case& c : cases) {
                std::memset(w.complement.chipExtraCodes, 0, sizeof w.complement.chipExtraCodes);
                std::memcpy(w.complement.chipExtraCodes, c.codes, std::strlen(c.codes));
                for (bool reprint : {false, true}) {
                    SCOPED_TRACE(std::string("codes \"") + c.codes + "\", columns " + std::to_string(columns) +
                                 (f.offline ? ", offline" : ", approved by the host") + (reprint ? ", reprint" : ""));
                    if (reprint) BuildOfflineReprintReceipt();
                    else BuildOfflineReceipt();
                    const std::vector<std::string> lines = Lines();
                    EXPECT_NE(std::find(lines.begin(), lines.end(),
                                        f.offline ? "VENDA CREDITO OFFLINE SMART CARD" : "VENDA CREDITO"),
                              lines.end());
                    EXPECT_EQ(std::find(lines.begin(), lines.end(), "              REIMPRESSO") != lines.end(), reprint);
                    auto total = std::find_if(lines.begin(), lines.end(),
                                              [](const std::string& l) { return l.rfind("TOT. APROVADO: ", 0) == 0; });
                    ASSERT_NE(total, lines.end());
                    EXPECT_EQ(std::vector<std::string>(total + 1, lines.end()), c.tail);
                }
            }
        }
    }
}

}  // namespace
