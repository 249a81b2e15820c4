// cupom_sales.cpp - the sale receipts (one two-copy skeleton and its members), the reduced
// ticket, the signature block, the chip lines, the convenio balance and the cancellation receipts,
// and the instalment and financing lines that four members carry from bit 62 of the answer (see
// cupom.h).
//
// Every sale copy is: acquirer line, kind line, empty line, copy header, empty line, establishment
// header, merchant line, empty line, date line, NSU line, card line, the member's detail lines,
// its closing lines, the footer, an empty line and the closing line.
#include <cstdio>
#include <cstring>

#include "aux_fields.h"
#include "context.h"
#include "transaction_log.h"
#include "cupom.h"
#include "cupom_internal.h"
#include "utilities.h"
#include "nv_string.h"

using namespace receipts;

namespace {

// Writes the two-copy sale receipts and their one-copy relatives from the transaction records and
// the answer fields. Each public sale builder only names a Member; BuildSale makes the kind line,
// writes the customer's copy or the reduced ticket, then the separator and the merchant's copy.
// AddCopy fixes the order of the lines, and switches on Member and Copy fill in what differs.
// Lines go straight into the shared receipt buffer, so the order of calls is the order on paper.
// InstallmentTable also writes to the shared complement, which ties it to the customer's copy.
enum class Member {
    Convenio,
    Credit,
    StoreInstallment,
    IssuerInstallment,
    Debit,
    OwnDebit,
    OwnPreDated,
    PrivateLabel,
    InstallmentDebit,
    K9R,
};

// Decides more than the header: the customer's copy carries the balance and the financing lines,
// the merchant's copy the signature block.
enum class Copy { Customer, Merchant };

// Borrows both records for the length of one builder call and owns nothing; the pointers must stay
// valid until the last line is written.
struct Sale {
    const uint8_t* main;
    const uint8_t* complement;
    Member member;
};

const char kCustomerHeader[] = "----------- via - cliente ------------";
const char kMerchantHeader[] = "------------- via - loja -------------";
const char kCreditPayment[] = "PAGAMENTO ONLINE COM CARTAO DE CREDITO";
const char kDebitPayment[] = "PAGAMENTO ONLINE COM CARTAO DE DEBITO";
const char kSignatureDashes[] = "--------------------------------------";
constexpr size_t kInstallmentEntry = 20;  // 12-digit amount, posting date YYYYMMDD
// The masks have as many digit places as the fields they print: 7 + 8 = 15 for the annual rate and
// 4 + 4 = 8 for the CET. A field made wider needs its mask widened too.
const char kAnnualRateMask[] = "9999999,99999999";
const char kCetMask[] = "9999,9999";

const HostAnswerState& Answer()
{
    return Bank().answer;
}

// Stops at size when the text has no NUL before it, so at most size bytes are read.
uint16_t Length(const char* text, size_t size)
{
    return uint16_t(strnlen(text, size));
}

// Where a financing block keeps its values (K9R and the issuer's instalments).
struct FinancingBlock {
    // The values are offsets into data; the widths are the same for both layouts and stand in
    // FinancingLines. Fields past length read as empty, so a short block loses only its last
    // lines.
    const uint8_t* data;
    size_t length;
    size_t dueDate, monthlyRate, annualRate, cet, financed, total;
};

// ---- Value tests ----

// The field trimmed of its blanks into out (width + 1 bytes); returns the trimmed text.
char* Trimmed(const uint8_t* block, size_t length, size_t offset, size_t width, char* out)
{
    BlockText(block, length, offset, width, out);
    return NV_TrimSpaces(out);
}

// The blank test comes first, and a value of zero counts as absent, so that zero-filled optional
// fields print no line.
bool Present(const char* trimmed)
{
    return trimmed[0] && TextToDouble(trimmed) > 0;
}

// A trimmed YYYYMMDD that can be printed.
bool ValidDueDate(const char* trimmed)
{
    // The length has to be tested first, because the digits are then read at fixed positions up to
    // the eighth.
    if (std::strlen(trimmed) != 8) return false;
    auto digit = [&](int i) { return trimmed[i] - '0'; };
    const int year = digit(0) * 1000 + digit(1) * 100 + digit(2) * 10 + digit(3);
    const int month = digit(4) * 10 + digit(5);
    const int day = digit(6) * 10 + digit(7);
    return IsInvalidDate(day, month, year) == 0;
}

// The trimmed digits in the mask, leading '0's dropped.
void MaskedRate(const char* trimmed, const char* mask, char* out, size_t outSize)
{
    char masked[32];
    // Filling from the right keeps the decimals in place for short values: 12345 in the CET mask
    // gives 1,2345. The count goes on to the zero skipping by address and afterwards is the length
    // of what stands in out.
    size_t count = FillDigitMask(trimmed, mask, masked, sizeof masked);
    NV_SkipLeadingZeros(masked, out, &count);
    out[count < outSize ? count : outSize - 1] = '\0';
}

// ---- Common lines ----

void AcquirerLine(const Sale& s)
{
    switch (s.member) {
    case Member::Convenio:
    case Member::PrivateLabel:
        Line("%s", kAcquirer);
        break;
    case Member::OwnDebit:
    case Member::OwnPreDated:
    case Member::InstallmentDebit:
    case Member::K9R:
        Line("%s - DRAVOCREDITO", kAcquirer);
        break;
    // The card products print the name from the complement. At its full 18 characters the line is
    // 17 + 3 + 18 = 38 columns, so a longer field would not fit the receipt's columns.
    default: {
        char product[19];
        FieldText(s.complement + kCompProductName, 18, product);
        Line("%s - %s", kAcquirer, product);
    }
    }
}

// Produces the text without writing it, because BuildSale needs the same line for the reduced
// ticket and for both copies.
void KindLine(const Sale& s, char* out, size_t size)
{
    char name[30];
    switch (s.member) {
    case Member::Convenio:
        // The name follows the 9-character authorisation and the 12-digit balance, 9 + 12 = 21.
        // With the 9 characters of \"CONVENIO \" its 29 characters fill 38 columns.
        FieldText(Answer().bit62Text + 21, 29, name);
        std::snprintf(out, size, "CONVENIO %s", name);
        return;
    case Member::Credit: {
        // Code 18 alone is not enough: the operation byte in the complement must also be binary
        // zero, otherwise the sale is printed as an ordinary credit sale.
        const bool preAuth = s.main[kLogTrnCode] == 18 && s.complement[kCompPreAuthOperation] == 0;
        std::snprintf(out, size, "%s", preAuth ? "PRE-AUTORIZACAO DE PAGAMENTO" : "VENDA CREDITO A VISTA");
        return;
    }
    case Member::StoreInstallment: std::snprintf(out, size, "VENDA CREDITO PARCELADO LOJISTA"); return;
    case Member::IssuerInstallment: std::snprintf(out, size, "VENDA CREDITO PARCELADO EMISSOR"); return;
    case Member::Debit: std::snprintf(out, size, "VENDA DEBITO A VISTA"); return;
    case Member::OwnDebit: std::snprintf(out, size, "PAGAMENTO A VISTA"); return;
    case Member::OwnPreDated: std::snprintf(out, size, "PAGAMENTO PRE-DATADO"); return;
    case Member::PrivateLabel:
        FieldText(Answer().bit62Text903 + 21, 29, name);
        std::snprintf(out, size, "%s", name);
        return;
    case Member::InstallmentDebit: std::snprintf(out, size, "PAGAMENTO PARCELADO"); return;
    case Member::K9R: std::snprintf(out, size, "PAGAMENTO COM K9R"); return;
    }
}

void MerchantLine(const uint8_t* main)
{
    char merchant[16], terminal[9];
    FieldText(main + kLogEstablishment, 15, merchant);
    FieldText(main + kLogTerminalId, 8, terminal);
    Line("%s    %s", merchant, terminal);
}

void DateLine(const uint8_t* main)
{
    const uint8_t* d = main + kLogDate;
    const uint8_t* t = main + kLogTime;
    Line("DATA: %c%c/%c%c/%c%c%c%c        HORA: %c%c:%c%c:%c%c", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7],
         t[0], t[1], t[2], t[3], t[4], t[5]);
}

// The host NSU: the last 8 characters of the 9-character field.
void HostNsu(const uint8_t* main, char out[9])
{
    // Skips the first character of the field and takes the other 8; a field that starts with a NUL
    // is not recognised as empty here, since reading begins one byte later.
    FieldText(main + kLogHostNsu + 1, 8, out);
}

void NsuLine(const Sale& s)
{
    char nsu[9];
    HostNsu(s.main, nsu);
    switch (s.member) {
    case Member::Convenio:
    case Member::PrivateLabel: {
        char authorisation[10];
        // Both answers keep the authorisation in their first 9 characters, but in separate texts,
        // so the member has to choose the source.
        FieldText(s.member == Member::Convenio ? Answer().bit62Text : Answer().bit62Text903, 9, authorisation);
        Line("NSU DRAVS:%s   COD AUT:%s", nsu, authorisation);
        return;
    }
    case Member::Credit:
    case Member::StoreInstallment:
    case Member::IssuerInstallment:
    case Member::Debit: {
        char brand[7];
        FieldText(s.main + kLogBrandNsu, 6, brand);
        // With both numbers at full width the line takes 10 + 8 + 14 + 6 = 38 columns.
        Line("NSU DRAVS:%s NSU BANDEIRA:%s", nsu, brand);
        return;
    }
    default:
        Line("NSU DRAVS:%s", nsu);
    }
}

void CardDigits(const uint8_t* main, char four[5])
{
    // The whole number stays in this local buffer; only the four digits go back to the callers,
    // which keeps it off the paper.
    char card[kLogCardWidth + 1];
    FieldText(main + kLogCard, kLogCardWidth, card);
    CardLastFour(card, four);
}

void CardLine(const uint8_t* main)
{
    char four[5], amount[kFormatAmountOutSize];
    CardDigits(main, four);
    AmountText(main + kLogAmount, 12, amount);
    Line("CARTAO: %s   VALOR: %s", four, amount);
}

int Installments(const uint8_t* main)
{
    // Reading stops at the first character that is not a digit, so a blank field counts as 0 and
    // prints as 00.
    return FieldNumber(main + kLogInstallments, 3);
}

void InstallmentCountLine(const uint8_t* main)
{
    Line("NUMERO DE PARCELAS: %02d", Installments(main));
}

void CenteredLine(const char* text)
{
    char line[kReceiptColumns + 1];
    CenterReceiptText(line, text);
    // The full 38 columns are passed, since the blanks on the left are what centres the text.
    AddReceiptLine(line, uint16_t(kReceiptColumns));
}

void NameLine()
{
    const char* name = ReceiptCardholderName();
    // Without a name the line is left out, so the receipt shows no empty label.
    if (name[0]) Line("NOME: %s", name);
}

void SignatureBlock()
{
    CenteredLine("RECONHECO E PAGAREI A DIVIDA");
    CenteredLine("AQUI REPRESENTADA");
    EmptyLine();
    AddReceiptText(kSignatureDashes);
    const char* name = ReceiptCardholderName();
    // The name goes under the dashes as the signer's caption; without one the block closes up by a
    // line.
    if (name[0]) CenteredLine(name);
    CenteredLine("CONFIRA A ASSINATURA");
    EmptyLine();
}

// The flag tells whether a missing chip block leaves an empty line before the footer. With the
// chip flag set, the spacing is up to AddChipDataLines.
void ChipLines(const uint8_t* main, bool emptyLineWithout)
{
    if (main[kLogChipFlag] == 1) AddChipDataLines();
    else if (emptyLineWithout) EmptyLine();
}

void Footer()
{
    AddReceiptText(kFooter);
    EmptyLine();
    AddReceiptText(kClosingLine);
}

// ---- Financing lines ----

void FleetLines(const uint8_t* complement)
{
    char plate[9], odometer[22], service[21], driver[21], quantity[kFormatAmountOutSize];
    FieldText(complement + kCompPlate, 8, plate);
    // The width is the distance to the next field used here, so odometer, with room for 21
    // characters, depends on the record layout; moving either field changes what is copied.
    FieldText(complement + kCompOdometer, kCompDriver - kCompOdometer, odometer);
    FieldText(complement + kCompService, 20, service);
    FieldText(complement + kCompDriver, 20, driver);
    // The quantity is printed with the amount formatter and so looks like a money value with two
    // decimals.
    AmountText(complement + kCompQuantity, 12, quantity);
    Line("PLACA: %s   HODOMETRO: %s", plate, odometer);
    Line("QTDE: %s", quantity);
    Line("SERVICO: %s", service);
    EmptyLine();
    Line("MATRICULA: %s", driver);
    EmptyLine();
}

// Steps shared by the K9R and the issuer's blocks: due date, rates, CET, financed and total value.
void FinancingLines(const FinancingBlock& b)
{
    // One buffer serves all the fields, sized for the widest, 15 digits and the NUL. As value
    // refers to the text held there, each line must be written before the next field is read.
    char field[16], text[40];
    const char* value = Trimmed(b.data, b.length, b.dueDate, 8, field);
    // The date arrives as YYYYMMDD and is printed day first: 20250314 gives 14/03/2025. A blank or
    // impossible date drops only this line.
    if (ValidDueDate(value))
        Line("DATA DO VENCIMENTO   : %c%c/%c%c/%c%c%c%c", value[6], value[7], value[4], value[5], value[0], value[1],
             value[2], value[3]);
    value = Trimmed(b.data, b.length, b.monthlyRate, 5, field);
    if (Present(value)) {
        // The monthly rate goes through the amount formatter, whereas the annual rate and the CET
        // have more decimals and need their masks.
        FormatAmount(value, text, sizeof text);
        Line("TAXA DE JUROS MENSAL : %s", text);
    }
    value = Trimmed(b.data, b.length, b.annualRate, 15, field);
    if (Present(value)) {
        MaskedRate(value, kAnnualRateMask, text, sizeof text);
        Line("TAXA DE JUROS ANUAL  : %s", text);
    }
    value = Trimmed(b.data, b.length, b.cet, 8, field);
    if (Present(value)) {
        MaskedRate(value, kCetMask, text, sizeof text);
        Line("CET-CUSTO EFETIVO TOTAL: %s", text);
    }
    value = Trimmed(b.data, b.length, b.financed, 12, field);
    if (Present(value)) {
        FormatAmount(value, text, sizeof text);
        Line("VALOR FINANCIADO: %s", text);
    }
    value = Trimmed(b.data, b.length, b.total, 12, field);
    if (Present(value)) {
        FormatAmount(value, text, sizeof text);
        Line("VALOR TOTAL     : %s", text);
    }
}

void K9RLines(const uint8_t* main)
{
    const HostAnswerState& a = Answer();
    // Without the block not even the instalment count is printed; DetailLines still adds its empty
    // line.
    if (!a.bit62SpanB || a.bit62SpanBLength == 0) return;
    // The offsets follow from the widths: after two 12-digit amounts the date is at 24, the rates
    // at 32 and 37, the CET at 52 and the totals at 60 and 72, so a full block ends at 84. A
    // changed width moves everything behind it.
    const FinancingBlock b{a.bit62SpanB, a.bit62SpanBLength, 24, 32, 37, 52, 60, 72};
    char field[13], amount[kFormatAmountOutSize];
    InstallmentCountLine(main);
    BlockText(b.data, b.length, 0, 12, field);
    FormatAmount(field, amount, sizeof amount);
    Line("VALOR PRIMEIRA PARCELA: %s", amount);
    BlockText(b.data, b.length, 12, 12, field);
    FormatAmount(field, amount, sizeof amount);
    Line("VALOR DEMAIS PARCELAS : %s", amount);
    FinancingLines(b);
}

void IssuerFinancingLines()
{
    const HostAnswerState& a = Answer();
    // The block's length is that of the text, bounded by the array in case no NUL ends it; fields
    // behind the first NUL therefore read as empty.
    const size_t length = strnlen(a.bit62Text3800, sizeof a.bit62Text3800);
    // From the instalment value on, this is the K9R layout moved by 3: the value is at 15 instead
    // of 12, the due date at 27 instead of 24, and the total at 75 instead of 72.
    const FinancingBlock b{reinterpret_cast<const uint8_t*>(a.bit62Text3800), length, 27, 35, 40, 55, 63, 75};
    char field[13], amount[kFormatAmountOutSize];
    BlockText(b.data, b.length, 15, 12, field);
    // A zero or empty value drops the line here, while K9RLines prints its two instalment values
    // whatever they hold.
    if (TextToDouble(field) > 0) {
        FormatAmount(field, amount, sizeof amount);
        Line("VALOR DAS PARCELAS: %s", amount);
    }
    FinancingLines(b);
}

void PrivateLabelLines(const uint8_t* main)
{
    const char* block = Answer().bit62Text903;
    char amount[kFormatAmountOutSize];
    // The positions continue from the name in KindLine: 21 + 29 = 50 for the YYYYMMDD date, 58 and
    // 66 for the two 8-digit amounts.
    AmountText(block + 58, 8, amount);
    Line("VALOR PARCELA: %s", amount);
    AmountText(block + 66, 8, amount);
    Line("VALOR COM JUROS: %s", amount);
    const char* d = block + 50;
    Line("DATA VENC PRIMEIRA PARC: %c%c/%c%c/%c%c%c%c", d[6], d[7], d[4], d[5], d[0], d[1], d[2], d[3]);
    InstallmentCountLine(main);
}

// The table of posting dates; in the customer's copy the first date also goes into the
// transaction's complement (DDMMYYYY), which the answer handler stores.
void InstallmentTable(Copy copy)
{
    const HostAnswerState& a = Answer();
    AddReceiptText("PARCELA           VALOR      DEBITO EM");
    // The division keeps whole entries only, 45 bytes giving 2. Without a span the count is 0, and
    // the column titles stand alone.
    const size_t entries = a.bit62SpanA ? a.bit62SpanALength / kInstallmentEntry : 0;
    // Tying the store to the customer's copy writes the date once per receipt, although the table
    // is printed twice. This relies on the customer's copy being built for this member.
    if (copy == Copy::Customer && entries > 0) {
        const uint8_t* d = a.bit62SpanA + 12;
        // The destination is the shared answer log and not the record passed to the builder, which
        // is read-only here and would not carry the date to the handler.
        uint8_t* stored = Bank().answerLog.complement + kCompFirstInstallment;
        // Reorders the posting date from YYYYMMDD to DDMMYYYY: 20250314 is stored as 14032025,
        // eight characters without a NUL.
        const uint8_t dayFirst[8] = {d[6], d[7], d[4], d[5], d[0], d[1], d[2], d[3]};
        std::memcpy(stored, dayFirst, sizeof dayFirst);
        DebugPrint("DataLancPrimeiraParc: %.8s", reinterpret_cast<const char*>(dayFirst));
    }
    for (size_t i = 0; i < entries; ++i) {
        const uint8_t* entry = a.bit62SpanA + i * kInstallmentEntry;
        char digits[13], amount[kFormatAmountOutSize];
        // The amount runs directly into the date in the entry, so it needs its own terminated copy
        // before it can be formatted.
        std::memcpy(digits, entry, 12);
        digits[12] = '\0';
        FormatAmount(digits, amount, sizeof amount);
        const uint8_t* d = entry + 12;
        // The columns add up to the receipt's 38: number 2, gap 6, amount 15, gap 5, date 10. The
        // amount is aligned to the right, so the column titles above depend on these widths.
        Line("%02d      %15s     %c%c/%c%c/%c%c%c%c", int(i + 1), amount, d[6], d[7], d[4], d[5], d[0], d[1], d[2],
             d[3]);
    }
}

// ---- The skeleton ----

void DetailLines(const Sale& s, Copy copy)
{
    switch (s.member) {
    case Member::Convenio:
        EmptyLine();
        // Seven bytes are compared, the last being the literal's NUL, so the fuel lines appear
        // only when a NUL follows the six digits in the record.
        if (std::memcmp(s.main + kLogProcessingCode, "932000", 7) == 0) FleetLines(s.complement);
        // The balance is for the cardholder alone and does not appear on the merchant's copy.
        if (copy == Copy::Customer) {
            char balance[kFormatAmountOutSize];
            AmountText(Answer().bit62Text + 9, 12, balance);
            Line("SALDO DISPONIVEL: %s", balance);
            EmptyLine();
        }
        return;
    case Member::StoreInstallment:
        InstallmentCountLine(s.main);
        EmptyLine();
        return;
    case Member::IssuerInstallment:
        InstallmentCountLine(s.main);
        // The rates and the financed total are printed for the customer only; the merchant's copy
        // keeps just the instalment count.
        if (copy == Copy::Customer) IssuerFinancingLines();
        EmptyLine();
        return;
    case Member::PrivateLabel:
        PrivateLabelLines(s.main);
        EmptyLine();
        return;
    case Member::InstallmentDebit:
        InstallmentCountLine(s.main);
        EmptyLine();
        InstallmentTable(copy);
        EmptyLine();
        return;
    case Member::K9R:
        if (copy == Copy::Customer) K9RLines(s.main);
        EmptyLine();
        return;
    default:
        EmptyLine();
    }
}

void ClosingLines(const Sale& s, Copy copy)
{
    // Both conditions are needed: the record must ask for a signature, and only the copy the shop
    // keeps has room for it. The members that print no signature block ignore the flag.
    const bool signature = copy == Copy::Merchant && s.main[kLogSignatureLine] == 1;
    switch (s.member) {
    case Member::Credit:
    case Member::StoreInstallment:
    case Member::IssuerInstallment:
        if (signature) SignatureBlock();
        CenteredLine(kCreditPayment);
        ChipLines(s.main, true);
        return;
    case Member::Debit:
        if (signature) SignatureBlock();
        CenteredLine(kDebitPayment);
        ChipLines(s.main, true);
        return;
    case Member::OwnDebit:
    case Member::OwnPreDated: {
        CenteredLine(kDebitPayment);
        const uint8_t* date = s.main + kLogSettlementDate;
        // Looking at five bytes and requiring a length of 4 accepts only a date that is exactly
        // four characters long and terminated. It is kept as MMDD, so 0315 prints as 15/03.
        if (strnlen(reinterpret_cast<const char*>(date), 5) == 4)
            Line("DEBITO EM: %c%c/%c%c", date[2], date[3], date[0], date[1]);
        NameLine();
        ChipLines(s.main, true);
        return;
    }
    case Member::InstallmentDebit:
    case Member::K9R:
        CenteredLine(kDebitPayment);
        NameLine();
        // These members add no empty line when there is no chip, as DetailLines and the lines
        // above already close the block.
        ChipLines(s.main, false);
        return;
    // Convenio and private label sales end with their detail lines and go directly to the footer.
    default:
        return;
    }
}

void AddCopy(const Sale& s, Copy copy, const char* kind)
{
    AcquirerLine(s);
    AddReceiptText(kind);
    EmptyLine();
    AddReceiptText(copy == Copy::Customer ? kCustomerHeader : kMerchantHeader);
    EmptyLine();
    AddEstablishmentHeader(int(kReceiptLineWidth));
    MerchantLine(s.main);
    EmptyLine();
    DateLine(s.main);
    NsuLine(s);
    CardLine(s.main);
    // The details must come before the closing lines: the amounts and instalments stand above the
    // signature that acknowledges them.
    DetailLines(s, copy);
    ClosingLines(s, copy);
    Footer();
}

void BuildSale(const uint8_t* main, const uint8_t* complement, Member member)
{
    const Sale s{main, complement, member};
    char kind[64];
    KindLine(s, kind, sizeof kind);
    // Only these three members may be reduced. The instalment debit has to stay out, because its
    // customer's copy is what stores the first posting date.
    const bool reducible =
        member == Member::Credit || member == Member::StoreInstallment || member == Member::Debit;
    // AddReducedTicket writes its lines as part of being asked, so it is called only for a
    // reducible member and only once. When it returns 0 it has written nothing, and the full
    // customer's copy takes its place; the merchant's copy is always the full one.
    if (!reducible || !AddReducedTicket(main, complement, kind, member == Member::StoreInstallment))
        AddCopy(s, Copy::Customer, kind);
    AddCopySeparator();
    AddCopy(s, Copy::Merchant, kind);
}

}  // namespace

int AddReducedTicket(const uint8_t* main, const uint8_t* complement, const char* title, bool withInstallments)
{
    const CompanyTableEntry* company = Bank().currentCompany;
    // The switch is tested before the first line is written, so that a 0 leaves the buffer
    // untouched for the caller.
    if (!company || company->reducedTicket == 0) return 0;
    char product[19], four[5], amount[kFormatAmountOutSize], nsu[9], brand[7], merchant[16], terminal[9];
    FieldText(complement + kCompProductName, 18, product);
    Line("%s - %s", kAcquirer, product);
    AddReceiptLine(title, Length(title, kReceiptLineWidth));
    if (withInstallments) Line("NUMERO PARCELAS: %02d", Installments(main));
    CardDigits(main, four);
    AmountText(main + kLogAmount, 12, amount);
    Line("CARTAO: ***%s   VALOR: %s", four, amount);
    HostNsu(main, nsu);
    FieldText(main + kLogBrandNsu, 6, brand);
    Line("NSU DRAVS:%s NSU BANDEIRA:%s", nsu, brand);
    FieldText(main + kLogEstablishment, 15, merchant);
    FieldText(main + kLogTerminalId, 8, terminal);
    Line("PDV:%s/%s   (Tarvo)", merchant, terminal);
    return 1;
}

// Reads the shared answer log and not a record parameter, so the log must still hold the
// transaction being printed. The label is independent of the three values below it.
void AddChipDataLines()
{
    const uint8_t* complement = Bank().answerLog.complement;
    char label[17], counter[5], cryptogram[17];
    if (FieldText(complement + kCompApplicationLabel, 16, label)) AddReceiptText(label);
    // Tests for a NUL byte and not for the number zero: a sequence number given as the character 0
    // counts as present and prints as 00.
    const bool sequence = complement[kCompPanSequence] != 0;
    // The chain stops at the first missing value, so counter and cryptogram are both filled
    // whenever the line is printed.
    if (sequence && FieldText(complement + kCompAtc, 4, counter) && FieldText(complement + kCompCryptogram, 16, cryptogram)) {
        Line("%.2d-%s-%s", FieldNumber(complement + kCompPanSequence, kCompAtc - kCompPanSequence), counter, cryptogram);
        EmptyLine();
    }
}

void BuildConvenioReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::Convenio);
}

void BuildCreditReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::Credit);
}

void BuildStoreInstallmentReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::StoreInstallment);
}

void BuildIssuerInstallmentReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::IssuerInstallment);
}

void BuildDebitReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::Debit);
}

void BuildOwnProductDebitReceipt(const uint8_t* main, const uint8_t* complement, int kind)
{
    // Any kind other than 1 gives the at-sight receipt.
    BuildSale(main, complement, kind == 1 ? Member::OwnPreDated : Member::OwnDebit);
}

void BuildOwnDebitReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildOwnProductDebitReceipt(main, complement, 0);
}

void BuildOwnPreDatedReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildOwnProductDebitReceipt(main, complement, 1);
}

void BuildPrivateLabelReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::PrivateLabel);
}

void BuildInstallmentDebitReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::InstallmentDebit);
}

void BuildK9RReceipt(const uint8_t* main, const uint8_t* complement)
{
    BuildSale(main, complement, Member::K9R);
}

void BuildConvenioBalanceReceipt(const uint8_t* main, const uint8_t* complement)
{
    // The Sale exists only so that KindLine can take the convenio's name from the answer; the
    // other lines are written directly, in one copy without separator or establishment header.
    const Sale s{main, complement, Member::Convenio};
    char kind[64], nsu[9], authorisation[10], four[5], balance[kFormatAmountOutSize];
    AddReceiptText(kAcquirer);
    KindLine(s, kind, sizeof kind);
    AddReceiptText(kind);
    EmptyLine();
    MerchantLine(main);
    EmptyLine();
    AddReceiptText("CONSULTA SALDO");
    DateLine(main);
    HostNsu(main, nsu);
    FieldText(Answer().bit62Text, 9, authorisation);
    Line("NSU DRAVS:%s   COD AUT:%s", nsu, authorisation);
    CardDigits(main, four);
    Line("CARTAO: %s", four);
    EmptyLine();
    // Unlike NameLine, this prints the label even when no name is known.
    Line("NOME: %.30s", ReceiptCardholderName());
    AmountText(Answer().bit62Text + 9, 12, balance);
    Line("SALDO DISPONIVEL: %s", balance);
    EmptyLine();
    Footer();
}

// Writes one copy from the main record alone; the complement is accepted to match the other
// builders. It ends with the closing line only, without the footer text of the sales.
void BuildCancellationReceipt(const uint8_t* main, const uint8_t*)
{
    char nsu[9], amount[kFormatAmountOutSize], cancelledNsu[9];
    AddReceiptText(kAcquirer);
    AddReceiptText("DEMONSTRATIVO DE CANCELAMENTO");
    EmptyLine();
    AddEstablishmentHeader(int(kReceiptLineWidth));
    MerchantLine(main);
    EmptyLine();
    const uint8_t* d = main + kLogDate;
    Line("DATA DO CANCELAMENTO: %c%c/%c%c/%c%c%c%c", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
    HostNsu(main, nsu);
    Line("NSU DRAVS:%s", nsu);
    AmountText(main + kLogAmount, 12, amount);
    Line("VALOR: %s", amount);
    EmptyLine();
    const uint8_t* o = main + kLogOriginalDate;
    Line("DATA OPERACAO CANCELADA: %c%c/%c%c/%c%c%c%c", o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]);
    // Skips the first character as HostNsu does, so the cancelled sale's number reads the same as
    // on its own receipt.
    FieldText(main + kLogOriginalNsu + 1, 8, cancelledNsu);
    Line("NSU OPERACAO CANCELADA: %s", cancelledNsu);
    EmptyLine();
    AddReceiptText(kClosingLine);
}
