// The credit services: the transaction and processing codes of code 56 by operation, kind and
// instalments; the "TRAT:2" fee deduction; the amount and instalment limits of the Terminal
// record; malformed fields; the consumer-credit code table; the acquirer blocks laid over the
// Terminal record; the boarding-fee check of the credit block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "config_fixture.h"
#include "credit_services.h"
#include "module_config.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// Calls the credit services directly with hand-built requests and checks the return value, the
// refusal buffers, the transaction context and the log record. The Credit fixture keeps a text
// copy of the Terminal record, which takes effect when UseTerminal installs it in the module's
// entry. A test adjusts that record, the issuers or the configuration first and then calls Run,
// which wipes the context and the log before the service starts. CreditWithConfig adds an acquirer
// configuration, while the AcquirerBlocks tests work on a configuration tree and call the block
// functions without a request.
const char kTrack[] = "4111111111111111=29121010000000000000";

// terminal_ is the editable copy of the Terminal record; text_, code_ and internal_ hold the
// outputs of the latest Run. The next Run overwrites them, so a test has to check them before it
// calls again.
class Credit : public cardtest::CardTables {
protected:
    void SetUp() override
    {
        CardTables::SetUp();
        // Issuer "07" has position 27 set, without which the keyed code 50 is refused. Issuer "09"
        // has only position 39 set and plays the private-label issuer.
        SetIssuers({Issuer("07", {{43, '1'}, {27, '1'}}), Issuer("09", {{39, '1'}})});
        SetRanges({Range("4111110000000000", "4111119999999999", "07"),
                   Range("6062820000000000", "6062829999999999", "09")});
        // Filling with the digit '0' keeps the record numeric: a limit or bound that is not set
        // below reads as zero, not as blank.
        terminal_ = std::string(kTerminalRecordWidth, '0');
        terminal_[44] = '1';
        Limits(211, "000000000001", "000000099999");   // 48/50, no instalments
        Limits(259, "000000100000", "000009999999");   // 48/50 with instalments
        Limits(235, "000000000001", "999999999999");   // 56/57
        Limits(331, "000000000001", "999999999999");   // 61/62
        Limits(283, "000000000001", "999999999999");   // 49/51
        Limits(307, "000000000001", "999999999999");   // 59/60
        // Pairs of minimum and maximum instalments, two digits each: "0212" means 2 to 12 and
        // "0206" means 2 to 6. The tests that send 07 to code 48 or 13 to code 56 count on these
        // upper bounds.
        std::memcpy(&terminal_[183], "0212", 4);
        std::memcpy(&terminal_[187], "0206", 4);
        std::memcpy(&terminal_[191], "02120212", 8);
        // The instalment bounds were written after the last Limits call, so the record has to be
        // installed once more; otherwise the services would still read 00 for them.
        UseTerminal();
    }
    // Writes two amounts of twelve digits, the upper one directly behind the lower: Limits(211,
    // ...) fills 211-222 and 223-234. The copies have a fixed length, so both strings need twelve
    // characters. The record is installed at once, which lets a test change limits between two
    // Runs.
    void Limits(size_t at, const char* low, const char* high)
    {
        std::memcpy(&terminal_[at], low, 12);
        std::memcpy(&terminal_[at + 12], high, 12);
        UseTerminal();
    }
    void UseTerminal()
    {
        // The installed table is freed before its pointer is replaced, or repeated calls would
        // leak it. The services read the installed table, so editing terminal_ has no effect until
        // this runs.
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({terminal_}, kTerminalRecordWidth);
    }
    // prepare runs after the context is cleared, before the service (what the request road
    // sets before the dispatcher, such as the chip's entry mode and waiver).
    int Run(TransactionService service, uint8_t code, const std::vector<std::string>& fields,
            const std::function<void()>& prepare = nullptr)
    {
        // Clearing the context and log slot 0 first means that a value found after the call comes
        // from this request or from prepare, not from an earlier case in the same test.
        ClearTransactionContext();
        std::memset(Module().logRecord[0], 0, kLogRecordSize);
        PutRequest(Request(code, fields));
        if (prepare) prepare();
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        // The service receives this by pointer and may change it. It starts as the request's code,
        // so a check after the call shows whether the service kept that code.
        internal_ = code;
        const CorvanetModule& m = Module();
        return service(m.exchange.request, m.exchange.requestLength, text_, code_, &internal_);
    }
    void ExpectRefused(const char* text, const char* code)
    {
        EXPECT_STREQ(text_, text);
        EXPECT_STREQ(code_, code);
    }
    std::string terminal_;
    char text_[kRefusalTextSize];
    char code_[3];
    uint8_t internal_ = 0;
};

TEST_F(Credit, Code56ChoosesTheTransactionAndProcessingCode)
{
    struct Case {
        const char* operation;
        char kind;
        const char* instalments;
        uint8_t trn;
        const char* pc;
    };
    // Operation '1' is a swiped card and the others here are keyed. Kind '1' with 03 instalments
    // gives 56 swiped and 57 keyed, but with 01 it falls back to the plain sale, 48. Kind '6' does
    // the same from 59 to 49, and its processing code changes from 003900 to 003009.
    const Case cases[] = {
        {"1", '1', "03", 56, "003800"}, {"2", '1', "03", 57, "003800"}, {"1", '1', "01", 48, "003000"},
        {"1", '2', "03", 48, "003000"}, {"2", '4', "00", 50, "003000"}, {"1", '6', "03", 59, "003900"},
        {"1", '7', "03", 61, "003009"}, {"1", '6', "01", 49, "003009"}, {"9", '7', "00", 51, "003009"},
    };
    // The fixture's lower limit here is 100000, above the 1000 that these cases send. Widening it
    // keeps amount limits out of a test that is about codes.
    Limits(259, "000000000001", "999999999999");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + c.kind + c.instalments);
        // Anything but '1' counts as keyed, so operation "9" also gets a card number and an expiry
        // instead of a track.
        const bool keyed = c.operation[0] != '1';
        std::vector<std::string> f = {c.operation, std::string(1, c.kind), keyed ? "4111111111111111" : kTrack, "1000",
                                      c.instalments, "0"};
        // The expiry of a keyed card sits before the two fields that follow the fee and moves them
        // one place on. The empty field added for swiped cards below makes up for it: both layouts
        // end with nine fields.
        if (keyed) f.push_back("1229");
        f.insert(f.end(), {"199", "500"});
        if (!keyed) f.push_back("");
        ASSERT_EQ(Run(ObtemParamCredito, 56, f), 1) << text_;
        EXPECT_EQ(Context().TrnCode, c.trn);
        EXPECT_STREQ(Context().ProcessingCode, c.pc);
        // The internal code stays 56 for every row, even where the transaction code becomes 48, 51
        // or 61. The two must not be taken for the same value.
        EXPECT_EQ(internal_, 56);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 31, 6), c.pc);
        // Position 194 of the log record holds the three-character entry mode: "011" for a keyed
        // card, "021" for a swiped one.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 194, 3), keyed ? "011" : "021");
    }
}

TEST_F(Credit, FeeDeductionOfTrat2)
{
    // The option list is the tenth field, behind three empty ones. Kind '7' with 03 instalments
    // gives processing code 003009, for which the deduction applies.
    auto run = [&](const char* amount, const char* fee, const std::string& trat) {
        return Run(ObtemParamCredito, 56, {"1", "7", kTrack, amount, "03", fee, "", "", "", trat});
    };
    ASSERT_EQ(run("10000", "2500", "TRAT:1;2"), 1) << text_;
    // 10000 less the fee of 2500 leaves 7500, written without leading zeros.
    EXPECT_STREQ(Context().Amount, "7500");
    // A fee equal to the amount would leave nothing to charge, so it is refused just like the
    // larger fee of 12000 below.
    EXPECT_EQ(run("10000", "10000", "TRAT:1;2"), 0);
    ExpectRefused("Valor taxa invalido", "S4");
    EXPECT_EQ(run("10000", "12000", "TRAT:2"), 0);
    ExpectRefused("Valor taxa invalido", "S4");
    // Without option 2, or for another processing code, the amount stays.
    ASSERT_EQ(run("10000", "2500", "TRAT:1;21"), 1) << text_;
    EXPECT_STREQ(Context().Amount, "10000");
    // Kind '1' with 03 instalments has processing code 003800, so the fee stays out of the amount
    // although option 2 is present.
    ASSERT_EQ(Run(ObtemParamCredito, 56, {"1", "1", kTrack, "10000", "03", "2500", "", "", "", "TRAT:2"}), 1);
    EXPECT_STREQ(Context().Amount, "10000");
}

TEST_F(Credit, Code48WithInstalmentsUsesItsOwnLimits)
{
    // 200000 lies within 259-282 but above 211-234.
    ASSERT_EQ(Run(ObtemParamCreditoTaxa, 48, {"200000", kTrack, "02", "0", ""}), 1) << text_;
    EXPECT_STREQ(Context().ProcessingCode, "003010");
    EXPECT_EQ(internal_, 48);
    // One instalment counts as none, so the limits at 211-234 apply. Their maximum is 99999, and
    // the 200000 accepted above with two instalments is now too much.
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"200000", kTrack, "01", "0", ""}), 0);
    ExpectRefused("Valor fora do limite", "S2");
    // Code 48 takes empty instalment and fee fields and treats the sale as one without
    // instalments. Code 56 refuses an empty instalment field.
    ASSERT_EQ(Run(ObtemParamCreditoTaxa, 48, {"1000", kTrack, "", "", ""}), 1) << text_;
    EXPECT_STREQ(Context().ProcessingCode, "003000");
    // Instalments beyond the Terminal's 2 to 6 without interest.
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"200000", kTrack, "07", "0", ""}), 0);
    ExpectRefused("Parcelas fora do limite", "S2");
    // The Terminal does not allow credit sales.
    terminal_[44] = '0';
    UseTerminal();
    // The same request was accepted a few steps above; position 44 is the only thing that differs.
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"1000", kTrack, "", "", ""}), 0);
    ExpectRefused("Trans. nao habilitada", "FF");
}

TEST_F(Credit, MalformedFieldsAreRefused)
{
    struct Case {
        TransactionService service;
        uint8_t code;
        std::vector<std::string> fields;
        const char* text;
        const char* refusal;
    };
    // Twenty digits, one more than the longest card number that ISO/IEC 7812 allows.
    const std::string longCard(20, '4');
    // Each row spoils one field of a request that is otherwise well formed, so the text names the
    // check that caught it. The length cases lie just past the limit: thirteen digits for an
    // amount, three for instalments, seven for interest. An unknown kind in code 56 is refused
    // with S2, unlike the S4 of the other rows.
    const Case cases[] = {
        {ObtemParamCreditoTaxa, 48, {"10a0", kTrack, "", "", ""}, "Valor Invalido", "S4"},
        {ObtemParamCreditoTaxa, 48, {"1234567890123", kTrack, "", "", ""}, "Valor Invalido", "S4"},
        {ObtemParamCreditoTaxa, 48, {"1000", "", "", "", ""}, "Cartao invalido", "S4"},
        {ObtemParamCreditoTaxa, 48, {"1000", kTrack, "003", "", ""}, "Num.Parc. invalido", "S4"},
        {ObtemParamCreditoTaxa, 48, {"1000", kTrack, "0x", "", ""}, "Num.Parc. invalido", "S4"},
        {ObtemParamCreditoTaxa, 48, {"1000", kTrack, "01", "12a", ""}, "Valor taxa invalido", "S4"},
        {ObtemParamCreditoTaxaDigitado, 50, {"4111111111111111", "1000", "1229", "123", ""}, "Num.Parc. invalido", "S4"},
        {ObtemParamCreditoDigitado, 17, {"", "1000", "1229"}, "Cartao invalido", "S4"},
        {ObtemParamCreditoDigitado, 17, {longCard, "1000", "1229"}, "Cartao invalido", "S4"},
        {ObtemParamCreditoDigitado, 17, {"4111111111111111", "1000", "12"}, "Data invalida", "S4"},
        {ObtemParamCredito, 56, {"3", "1", kTrack, "1000", "03", "0"}, "Tipo operacao invalida", "S4"},
        {ObtemParamCredito, 56, {"1", "5", kTrack, "1000", "03", "0"}, "Transacao invalida", "S2"},
        {ObtemParamCredito, 56, {"1", "1", kTrack, "0", "03", "0"}, "Valor Invalido", "S4"},
        {ObtemParamCredito, 56, {"1", "1", kTrack, "1000", "", "0"}, "Num.Parc. invalido", "S4"},
        {ObtemParamCredito, 56, {"1", "1", kTrack, "1000", "03", "0", "1234567"}, "Juros invalido", "S4"},
        {ObtemParamConsultaCredito, 63, {"4", "1000", kTrack}, "Tipo operacao invalida", "S4"},
    };
    for (const Case& c : cases) {
        // The cast makes the trace print the number; a uint8_t would be streamed as a character.
        SCOPED_TRACE(int(c.code));
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Run(c.service, c.code, c.fields), 0);
        ExpectRefused(c.text, c.refusal);
    }
}

TEST_F(Credit, CardsOutsideTheRangesAndPrivateLabelIssuers)
{
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"1000", "5500000000000004=2912101", "", "", ""}), 0);
    ExpectRefused("Vevo nao habilitada", "FF");
    // A private-label issuer needs the Fininvest option; with it the limits are skipped.
    const char* privateLabel = "6062821234567890=2912101";
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"1000", privateLabel, "", "", ""}), 0);
    ExpectRefused("Vevo nao habilitada", "FF");
    MutableConfig().creditConversion = 1;
    // Both values would fail for an ordinary issuer: 99999999 is above the maximum of 9999999 and
    // 40 instalments are above 6. Being accepted shows that the limits were skipped. EXPECT
    // instead of ASSERT lets the option be switched off again below even when this fails.
    EXPECT_EQ(Run(ObtemParamCreditoTaxa, 48, {"99999999", privateLabel, "40", "", ""}), 1) << text_;
    MutableConfig().creditConversion = 0;
}

TEST_F(Credit, Code16And17GoOnWithTheirOwnInternalCodes)
{
    ASSERT_EQ(Run(ObtemParamCreditoVista, 16, {"1000", kTrack, "TDES:00112233", "REF123456789"}), 1) << text_;
    EXPECT_EQ(internal_, 16);
    EXPECT_STREQ(Context().PinBlock, "00112233");
    // Nine characters are kept: "REF123456789" loses its last three without a refusal.
    EXPECT_STREQ(Context().SecondAmount, "REF123456");
    ASSERT_EQ(Run(ObtemParamCreditoDigitado, 17, {"4111111111111111", "1000", "1229"}), 1) << text_;
    EXPECT_EQ(internal_, 17);
    // The request carries the expiry as month and year, "1229"; the context keeps it as year and
    // month, "2912".
    EXPECT_STREQ(Context().Expiry, "2912");
    EXPECT_EQ(std::string(Context().EntryMode, 3), "011");
}

TEST(CreditHelpers, AmountRangeAndConsumerCreditCodes)
{
    // The upper bound belongs to the range: 1000 passes and 1001 does not. An amount of zero is
    // refused even when the lower bound is zero.
    EXPECT_EQ(IsAmountInRange("1000", "000000000001", "000000001000"), 1);
    EXPECT_EQ(IsAmountInRange("1001", "000000000001", "000000001000"), 0);
    EXPECT_EQ(IsAmountInRange("0", "000000000000", "999999999999"), 0);
    EXPECT_EQ(IsWithinTwoDigitRange(2, 2, 12), 1);
    EXPECT_EQ(IsWithinTwoDigitRange(13, 2, 12), 0);

    struct Case {
        char kind, sub;
        uint8_t internal, trn;
    };
    for (const Case& c : {Case{'1', '1', 160, 160}, Case{'1', '4', 160, 163}, Case{'3', '4', 170, 171},
                          Case{'4', '3', 172, 173}, Case{'6', '2', 164, 165}}) {
        // Fresh outputs for each pair, so a result left over from the previous pair cannot satisfy
        // the checks.
        char text[kRefusalTextSize] = "", code[3] = "";
        uint8_t internal = 0, trn = 0;
        EXPECT_EQ(MapConsumerCreditCode(c.kind, c.sub, text, &internal, &trn, code), 1);
        EXPECT_EQ(internal, c.internal);
        EXPECT_EQ(trn, c.trn);
    }
    char text[kRefusalTextSize] = "", code[3] = "";
    uint8_t internal = 0, trn = 0;
    // Kind '3' is known, as the pair '3','4' above shows, but it has no sub-kind '1'. Kind '2'
    // fails earlier on the kind itself and gets a different text.
    EXPECT_EQ(MapConsumerCreditCode('3', '1', text, &internal, &trn, code), 0);
    EXPECT_STREQ(text, "Tipo Operacao Invalido");
    EXPECT_STREQ(code, "S4");
    EXPECT_EQ(MapConsumerCreditCode('2', '1', text, &internal, &trn, code), 0);
    EXPECT_STREQ(text, "Tipo Trn Invalido");
}

class AcquirerBlocks : public cfgtest::ConfigTree {
protected:
    char path_[512];
};

TEST_F(AcquirerBlocks, AreLaidOverTheTerminalRecord)
{
    WriteCompany("EMP00001");
    CompanyTableEntry* e = AddEntry("EMP00001");
    ASSERT_NE(e, nullptr);
    std::string terminal(kTerminalRecordWidth, '0');
    // Five two-digit counts from 551 on: 09, 07, 08, 07 and 06; the next line adds 05 at 561. They
    // differ so that the smallest-value check below can tell which ones take part.
    std::memcpy(&terminal[551], "0907080706", 10);
    std::memcpy(&terminal[561], "05", 2);
    e->tables.terminal = static_cast<char*>(NV_MemMalloc(terminal.size() + 1));
    std::memcpy(e->tables.terminal, terminal.c_str(), terminal.size() + 1);
    uint8_t* c = e->acquirerConfig->credit;
    uint8_t* d = e->acquirerConfig->debit;
    std::memset(c, '0', kCreditBlockSize);
    std::memset(d, '0', kDebitBlockSize);
    c[0] = '1';
    c[5] = d[8] = '1';
    std::memcpy(c + 12, "08", 2);
    std::memcpy(c + 24, "000000500000", 12);
    // The blocks hold C strings inside a run of '0' digits. Without this terminator the limit at
    // 24 would run on into the next field; c[87] ends the "12" in the same way.
    c[36] = 0;
    std::memcpy(c + 85, "12", 2);
    c[87] = 0;
    std::memset(c + 37, 0, 13);  // an empty value leaves the Terminal as it was
    ApplyAcquirerConfigToTerminal(*e);
    const char* t = e->tables.terminal;
    EXPECT_EQ(t[44], '1');
    EXPECT_EQ(t[49], '1');
    EXPECT_EQ(std::string(t + 247, 12), "000000500000");
    // This is the target of the emptied field at 37: still the zeros the Terminal started with.
    EXPECT_EQ(std::string(t + 271, 12), "000000000000");
    // The single "12" at 85 is laid over three counts, at 557, 559 and 561, replacing 07, 06 and
    // 05.
    EXPECT_EQ(std::string(t + 557, 6), "121212");
    // The result is 07 and not 05 or 06, so the old values at 559 and 561, which end as 12, do not
    // count towards the smallest.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c) + 12, 2), "07");  // smallest of 08 and the Terminal's
    EXPECT_NE(e->lastLocalCheck, 0);

    // The opposite direction: the credit block is filled from the Terminal as the call above left
    // it. c[7] was '0' and the bytes at 88 were "00", so both checks below see values written
    // here.
    DeriveCreditBlockFromTerminal(*e);
    EXPECT_EQ(c[0], '1');
    EXPECT_EQ(c[7], '1');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c) + 88, 2), "99");
}

TEST_F(AcquirerBlocks, TheCreditBlocksBoardingCheckOverwritesTheCompanys)
{
    WriteConfig("config/corvanet.ini", "[Credito]\nCreditoVista=Sim\n");
    uint8_t block[kCreditBlockSize];
    int32_t check = 0;  // the company's extras said 0
    // The section has no ConsisteLimiteTaxaEmbarque key, and the check still becomes 1: a missing
    // key means on, whatever the caller had before.
    LoadCreditProductSwitches(ConfigFilePath(path_, sizeof path_, "config/corvanet.ini"), block, &check);
    EXPECT_EQ(check, 1);
    WriteConfig("config/corvanet.ini", "[Credito]\nConsisteLimiteTaxaEmbarque=0\n");
    // The same path was read a moment ago. Without dropping the cached file, the second call could
    // still see the old text.
    NV_InifileCacheClear();
    check = 1;
    LoadCreditProductSwitches(ConfigFilePath(path_, sizeof path_, "config/corvanet.ini"), block, &check);
    EXPECT_EQ(check, 0);
}

// A Credit case with the establishment's acquirer configuration: the credit block's instalment
// limits (maximum and minimum without interest, maximum and minimum with interest).
class CreditWithConfig : public Credit {
protected:
    void SetUp() override
    {
        Credit::SetUp();
        // Zeroed memory leaves the other members empty, while the credit block is then filled with
        // '0' digits so that its counts read as 00.
        Entry().acquirerConfig = static_cast<AcquirerConfig*>(NV_MemMallocZero(sizeof(AcquirerConfig)));
        ASSERT_NE(Entry().acquirerConfig, nullptr);
        std::memset(Entry().acquirerConfig->credit, '0', kCreditBlockSize);
    }
    void TearDown() override
    {
        // The option belongs to the module's configuration, not to the fixture, and would
        // otherwise carry over into later tests.
        MutableConfig().localConfigEnabled = 0;
        Credit::TearDown();
    }
    void Instalments(const char* maxNoMinNoMaxWithMinWith)
    {
        // Four two-digit counts at 16-23, maximum before minimum, the reverse of the Terminal's
        // order: "06020902" is 2 to 6 without interest and 2 to 9 with it.
        std::memcpy(Entry().acquirerConfig->credit + 16, maxNoMinNoMaxWithMinWith, 8);
    }
};

TEST_F(CreditWithConfig, InstalmentLimitsAndTheirRefusalTexts)
{
    // Terminal bounds of the fixture: 48/50 2-6 (187-190), 56/57 2-12 (183-186), 59/60 2-12.
    Limits(259, "000000000001", "999999999999");
    struct Case {
        const char* name;
        int local;
        const char* block;  // max/min without interest, max/min with interest
        char kind;          // code 56's transaction kind; 0: code 48
        const char* instalments;
        const char* refusal;  // empty: accepted
    };
    // Without local configuration the Terminal's bounds decide, and the block only picks the text:
    // 08 is past the Terminal's 6 but inside the interest-bearing 2 to 9, hence "sem juros", while
    // 10 is past both. With local configuration the block's own plan decides, so 08 passes under
    // "09020902".
    const Case cases[] = {
        {"48 within the Terminal", 0, "06020902", 0, "05", ""},
        {"48 past the Terminal, within the interest-bearing plan", 0, "06020902", 0, "08", "Parc inval sem juros"},
        {"48 past every plan", 0, "06020902", 0, "10", "Parcelas fora do limite"},
        {"48 with one instalment is not checked", 1, "06030903", 0, "01", ""},
        {"48 past the Terminal, short of the plan without interest", 0, "09020902", 0, "08",
         "Parcelas fora do limite"},
        {"48 with local configuration: the plan without interest", 1, "09020902", 0, "08", ""},
        {"48 with local configuration: past it", 1, "06020902", 0, "07", "Parc inval sem juros"},
        {"56 past the Terminal, within the interest-bearing plan", 0, "06021402", '1', "13", "Parc inval com juros"},
        {"56 with local configuration: the plan with interest", 1, "06021402", '1', "13", ""},
        {"56 with local configuration: below its minimum", 1, "06020904", '3', "03", "Parcelas fora do limite"},
        {"59 past the Terminal keeps the plain text", 0, "06021402", '6', "13", "Parcelas fora do limite"},
        {"49 is not checked", 0, "06020902", '6', "01", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutableConfig().localConfigEnabled = c.local;
        Instalments(c.block);
        const int rc = c.kind ? Run(ObtemParamCredito, 56, {"1", std::string(1, c.kind), kTrack, "50000", c.instalments, "0", "", "", ""})
                              : Run(ObtemParamCreditoTaxa, 48, {"50000", kTrack, c.instalments, "0", ""});
        if (!*c.refusal) {
            EXPECT_EQ(rc, 1) << text_;
            continue;
        }
        EXPECT_EQ(rc, 0);
        ExpectRefused(c.refusal, "S2");
    }
}

TEST_F(CreditWithConfig, KeyedCreditsDemandTheSecurityCodeAndTakeThePeripheral)
{
    // Issuer "07" asks for the security code of keyed cards.
    SetIssuers({Issuer("07", {{43, '1'}, {27, '1'}, {46, '1'}})});
    // The waiver has to be set through prepare, since Run clears the context before anything else.
    const auto waived = [] { Context().SecurityCodeWaived = 1; };
    // 17 and 50 always ask for it, even when the chip waived it; 56 keyed lets the chip waive it.
    EXPECT_EQ(Run(ObtemParamCreditoDigitado, 17, {"4111111111111111", "1000", "1229"}, waived), 0);
    ExpectRefused("Cartao exige CVC2", "S2");
    EXPECT_EQ(Run(ObtemParamCreditoTaxaDigitado, 50, {"4111111111111111", "1000", "1229", "", ""}, waived), 0);
    ExpectRefused("Cartao exige CVC2", "S2");
    const std::vector<std::string> keyed56 = {"2", "2", "4111111111111111", "1000", "01", "0", "1229", "", ""};
    EXPECT_EQ(Run(ObtemParamCredito, 56, keyed56), 0);
    ExpectRefused("Cartao exige CVC2", "S2");
    ASSERT_EQ(Run(ObtemParamCredito, 56, keyed56, waived), 1) << text_;

    // With the code: the keyed entry mode, the company's typed-terminal kind unless the
    // terminal names its peripheral, the plan code of 1 or 2 characters.
    Entry().acquirerConfig->typedTerminalKind = '2';
    std::vector<std::string> f = keyed56;
    f.push_back("CVV:123");
    ASSERT_EQ(Run(ObtemParamCredito, 56, f), 1) << text_;
    // The company's kind '2' is used because the request names no peripheral. Further down
    // "PERIFERICO:04" takes precedence and gives "1".
    EXPECT_STREQ(Context().PeripheralCode, "2");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 194, 3), "011");
    f.insert(f.end(), {"PERIFERICO:04", "CPLANO:07"});
    ASSERT_EQ(Run(ObtemParamCredito, 56, f), 1) << text_;
    EXPECT_STREQ(Context().PeripheralCode, "1");
    EXPECT_STREQ(Context().PlanCode, "07");
    f.back() = "CPLANO:123";
    ASSERT_EQ(Run(ObtemParamCredito, 56, f), 1) << text_;
    // Three characters are too many for a plan code; it is dropped and the sale is still accepted.
    EXPECT_STREQ(Context().PlanCode, "");

    // 50: the issuer must allow keyed sales; a chip's "791" stays the entry mode.
    ASSERT_EQ(Run(ObtemParamCreditoTaxaDigitado, 50, {"4111111111111111", "1000", "1229", "", "", "CVV:123"},
                  [] { std::memcpy(Context().EntryMode, "791", 3); }),
              1)
        << text_;
    EXPECT_EQ(internal_, 50);
    EXPECT_STREQ(Context().ProcessingCode, "003000");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 194, 3), "791");
    // Position 27 is now missing, and so is 46; the request without a security code is therefore
    // refused for the keyed sale and not for the code.
    SetIssuers({Issuer("07", {{43, '1'}})});
    EXPECT_EQ(Run(ObtemParamCreditoTaxaDigitado, 50, {"4111111111111111", "1000", "1229", "", ""}), 0);
    ExpectRefused("Trans. nao habilitada", "FF");
}

TEST_F(Credit, Code63InstalmentQuery)
{
    ASSERT_EQ(Run(ObtemParamConsultaCredito, 63, {"1", "1000", kTrack, "03", "", "0130", "REF"}), 1) << text_;
    EXPECT_EQ(internal_, 63);
    EXPECT_EQ(Context().TrnCode, 63);
    EXPECT_EQ(Context().CaptureKind, 1);
    EXPECT_STREQ(Context().ProcessingCode, "300010");
    // The expiry field "0130" wins over the 2912 in the track and is stored as year and month.
    EXPECT_STREQ(Context().Expiry, "3001");
    EXPECT_STREQ(Context().SecondAmount, "REF");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 112, 4), "1000");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 31, 6), "300010");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 194, 3), "021");
    ASSERT_EQ(Run(ObtemParamConsultaCredito, 63, {"2", "1000", "4111111111111111", "03", "", "1229", ""}), 1) << text_;
    EXPECT_EQ(Context().CaptureKind, 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logRecord[0]) + 194, 3), "011");
    // Five digits are no expiry. In the next request the expiry is empty and the count has three
    // digits, so the refusal names the instalments.
    EXPECT_EQ(Run(ObtemParamConsultaCredito, 63, {"1", "1000", kTrack, "03", "", "12299", ""}), 0);
    ExpectRefused("Data invalida", "S4");
    EXPECT_EQ(Run(ObtemParamConsultaCredito, 63, {"1", "1000", kTrack, "123", "", "", ""}), 0);
    ExpectRefused("Num.Parc. invalido", "S4");
}

}  // namespace
