// The debit services: the debit sale with its voucher and cash-back roads (32), the pre-dated
// debit and its window (34), the instalment debits (40, 42) and the instalment query (39); the
// establishment's pre-dated dates from the Terminal record and from the acquirer file.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "config_fixture.h"
#include "debit_services.h"
#include "module_config.h"
#include "nv_syscall.h"
#include "transaction_log_record.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// Calls the debit services with hand-built requests against a fixed date and checks the result,
// the refusal, the context, the log record and its complement. In the Debit fixture the card
// number selects issuer "58" or "60", whose positions decide with the Terminal record whether a
// sale is allowed. The clock is replaced through nv_sys, because the pre-dated window and the
// choice of year depend on today. DebitDates tests the dates of the establishment on a
// configuration tree with its own fake clock.
const char kDebitTrack[] = "5899990000000001=29121010000000000000";
const char kVoucherTrack[] = "6062820000000001=29121010000000000000";

// The wall clock of the date cases: CLOCK_REALTIME reads g_now.
int64_t g_now = 0;
// Stands in for clock_gettime in the nv_sys table. Only the wall clock is fixed; other clocks,
// such as a monotonic one, still run, so elapsed times stay real.
int FixedRealtime(clockid_t id, struct timespec* ts)
{
    if (id != CLOCK_REALTIME) return clock_gettime(id, ts);
    ts->tv_sec = time_t(g_now);
    ts->tv_nsec = 0;
    return 0;
}
// Local noon of the date.
int64_t LocalNoon(int year, int month, int day)
{
    // struct tm counts years from 1900 and months from 0. Noon keeps the date clear of midnight,
    // and tm_isdst = -1 lets mktime work out daylight saving, so a shift of an hour cannot change
    // the day.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

class Debit : public cardtest::CardTables {
protected:
    void SetUp() override
    {
        CardTables::SetUp();
        // nv_sys is shared by the whole process. The original function is kept here so that
        // TearDown can put it back; otherwise later tests would go on living in December 2026.
        savedClock_ = nv_sys.clock_gettime;
        g_now = LocalNoon(2026, 12, 20);
        nv_sys.clock_gettime = FixedRealtime;
        // "58": debit with cash-back; "60": voucher.
        SetIssuers({Issuer("58", {{26, '1'}, {38, '1'}, {41, '1'}, {44, '1'}}), Issuer("60", {{26, '1'}, {40, '1'}})});
        SetRanges({Range("5899990000000000", "5899999999999999", "58"),
                   Range("6062820000000000", "6062829999999999", "60")});
        // The record starts as '0' digits, so a position that a test does not set reads as
        // switched off or as zero.
        terminal_ = std::string(kTerminalRecordWidth, '0');
        terminal_[42] = '1';
        // The maximum is in whole units while the request gives cents: "0040" allows T:4000 and
        // refuses T:5000.
        std::memcpy(&terminal_[159], "0040", 4);  // 40,00 of cash at most
        // The same limits, 1 to 99999, go to six places, so an amount of 100000 is just too large
        // and an amount of 0 just too small.
        for (int at : {355, 403, 427, 451, 475, 579}) Limits(at, "000000000001", "000000099999");
        std::memcpy(&terminal_[203], "0206", 4);
        std::memcpy(&terminal_[207], "0103", 4);
        std::memcpy(&terminal_[547], "0030", 4);  // pre-dated window: today to today + 30
        UseTerminal();
    }
    void TearDown() override
    {
        nv_sys.clock_gettime = savedClock_;
        CardTables::TearDown();
    }
    void Limits(int at, const char* low, const char* high)
    {
        std::memcpy(&terminal_[size_t(at)], low, 12);
        std::memcpy(&terminal_[size_t(at) + 12], high, 12);
        UseTerminal();
    }
    void UseTerminal()
    {
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({terminal_}, kTerminalRecordWidth);
    }
    // prepare runs after the context is cleared, before the service (what the request road
    // sets before the dispatcher, such as the chip's waiver of the security code).
    int Run(TransactionService service, uint8_t code, const std::vector<std::string>& fields,
            const std::function<void()>& prepare = nullptr)
    {
        // As every call starts from an empty context, log record and complement, a value found
        // afterwards was set by this request or by prepare.
        ClearTransactionContext();
        std::memset(Module().logRecord[0], 0, kLogRecordSize);
        std::memset(Module().logComplement[0], 0, kLogComplementSize);
        PutRequest(Request(code, fields));
        if (prepare) prepare();
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        internal_ = code;
        // Audit entries are collected outside the fixture. Emptying the list here makes Audited
        // return just those of this call, which the count of exactly one relies on.
        cardtest::g_caught.clear();
        const CorvanetModule& m = Module();
        return service(m.exchange.request, m.exchange.requestLength, text_, code_, &internal_);
    }
    // Joins text and code so that one comparison covers both, as in "Valor fora do limite/S2".
    std::string Refusal() const { return std::string(text_) + "/" + code_; }
    static std::string LogText(size_t offset, size_t n)
    {
        // The fields of the log record are read by position and length, since they need not end
        // with a terminator.
        return std::string(reinterpret_cast<const char*>(Module().logRecord[0]) + offset, n);
    }

    std::string terminal_;
    char text_[kRefusalTextSize];
    char code_[3];
    uint8_t internal_ = 0;
    decltype(nv_sys.clock_gettime) savedClock_ = nullptr;
};

TEST_F(Debit, Code32ByIssuerAndCash)
{
    struct Case {
        const char* name;
        const char* track;
        char terminal42;
        char issuer38;
        char issuer44;
        std::vector<std::string> extra;  // tagged fields
        const char* amount;
        int result;
        const char* refusal;             // text/code when refused
        const char* audit;               // kind 'E', or ""
        const char* pc;                  // when accepted
        const char* total;
    };
    // The switches act on different roads: terminal42 on the voucher, issuer38 on cash-back and
    // issuer44 on the debit sale. A missing permission gives the terminal a general text with FF
    // and puts the exact reason into the audit; a limit or a malformed field gives its own text
    // and no audit entry.
    const Case cases[] = {
        {"voucher not enabled", kVoucherTrack, '0', '1', '1', {}, "1000", 0, "Operacao nao permitida/FF",
         "Voucher nao habilitada", "", ""},
        {"voucher", kVoucherTrack, '1', '1', '1', {"VLDISP:1"}, "1000", 1, "", "", "183000", ""},
        {"voucher over its limit", kVoucherTrack, '1', '1', '1', {}, "100000", 0, "Valor fora do limite/S2", "", "",
         ""},
        {"cash over the maximum", kDebitTrack, '1', '1', '1', {"T:5000"}, "2000", 0, "Saque fora do limite/FF", "", "",
         ""},
        {"cash at the maximum", kDebitTrack, '1', '1', '1', {"T:4000"}, "2000", 1, "", "", "090000", "6000"},
        {"cash zero is a plain sale", kDebitTrack, '1', '1', '1', {"T:0"}, "2000", 1, "", "", "002000", ""},
        {"cash not enabled", kDebitTrack, '1', '0', '1', {"T:100"}, "2000", 0, "Operacao nao permitida/FF",
         "CashBack nao habilitado", "", ""},
        {"debit not enabled", kDebitTrack, '1', '1', '0', {}, "2000", 0, "Operacao nao permitida/FF",
         "Debito nao habilitada", "", ""},
        {"debit over its limit", kDebitTrack, '1', '1', '1', {}, "100000", 0, "Valor fora do limite/S2", "", "", ""},
        {"amount of 13 digits", kDebitTrack, '1', '1', '1', {}, "1234567890123", 0, "Valor Invalido/S4", "", "", ""},
        {"card of no range", "4111111111111111=2912101", '1', '1', '1', {}, "2000", 0, "Vevo nao habilitada/FF", "",
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record and the issuers are rebuilt for each row, so a switch turned off by one row
        // is not still off in the next.
        terminal_[42] = c.terminal42;
        UseTerminal();
        SetIssuers({Issuer("58", {{26, '1'}, {38, c.issuer38}, {41, '1'}, {44, c.issuer44}}),
                    Issuer("60", {{26, '1'}, {40, '1'}})});
        // Four positional fields come first. The tagged ones follow them and are found by their
        // prefix.
        std::vector<std::string> fields = {c.amount, c.track, "", ""};
        fields.insert(fields.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(Run(ObtemParamDebitoVista, 32, fields), c.result) << Refusal();
        if (!c.result) {
            EXPECT_EQ(Refusal(), c.refusal);
        } else {
            EXPECT_EQ(internal_, 32);
            EXPECT_STREQ(Context().ProcessingCode, c.pc);
            EXPECT_EQ(LogText(31, 6), c.pc);
            EXPECT_EQ(LogText(112, std::strlen(c.amount)), c.amount);
            // With cash the total is sale plus cash, 2000 + 4000 = 6000. Without it, or with T:0,
            // the total stays empty and the flag is 0.
            EXPECT_STREQ(Context().TotalAmount, c.total);
            EXPECT_EQ(Context().CashBackFlag, c.total[0] ? 1 : 0);
        }
        const std::vector<std::string> audited = Audited('E');
        if (c.audit[0]) {
            // The index below needs the entry to exist, so this has to be an ASSERT.
            ASSERT_EQ(audited.size(), 1u);
            EXPECT_NE(audited[0].find(c.audit), std::string::npos) << audited[0];
        } else {
            EXPECT_TRUE(audited.empty());
        }
    }
}

TEST_F(Debit, CashBackTotalPastTwelveDigitsIsRefused)
{
    // The upper limit is raised to twelve nines so that the sale amount alone passes and the sum
    // is what gets tested.
    Limits(579, "000000000001", "999999999999");
    // 999999999899 + 100 is 999999999999, the largest total of twelve digits. With 100 more the
    // sum is 1000000000099, which needs thirteen digits and is refused, not cut.
    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"999999999899", kDebitTrack, "", "", "T:100"}), 1) << Refusal();
    EXPECT_STREQ(Context().TotalAmount, "999999999999");
    EXPECT_EQ(Run(ObtemParamDebitoVista, 32, {"999999999999", kDebitTrack, "", "", "T:100"}), 0);
    EXPECT_EQ(Refusal(), "Valor fora do limite/S2");
}

TEST_F(Debit, Code32CarnetMarkerAndVoucherPartialApproval)
{
    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", "", "TRN:58"}), 1) << Refusal();
    EXPECT_EQ(Context().DebitTrn58Flag, 1);
    // The complement repeats the marker as a character at position 76, where the context holds a
    // number. Another TRN value writes '0' there, not a zero byte.
    EXPECT_EQ(Module().logComplement[0][76], '1');
    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", "123456789", "TRN:1"}), 1) << Refusal();
    EXPECT_EQ(Context().DebitTrn58Flag, 0);
    EXPECT_EQ(Module().logComplement[0][76], '0');
    EXPECT_STREQ(Context().SecondAmount, "123456789");

    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kVoucherTrack, "", "", "VLDISP:1"}), 1) << Refusal();
    EXPECT_EQ(Context().PartialApprovalCapability, '1');
    // The module-wide block outranks the request: the same VLDISP:1 is still accepted as a sale,
    // but partial approval is no longer offered.
    Module().voucherPartialBlock = 1;
    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kVoucherTrack, "", "", "VLDISP:1"}), 1) << Refusal();
    EXPECT_EQ(Context().PartialApprovalCapability, '\0');
}

TEST_F(Debit, TakeCashAmountWantsOneToTwelveDigitsNotZero)
{
    // Leading zeros are kept as sent, so "000000000001" comes back unchanged, but a value made up
    // of zeros counts as no cash. Another tag such as "X:" is not taken.
    struct Case {
        const char* field;
        int taken;
    } const cases[] = {{"T:1", 1}, {"T:000000000001", 1}, {"T:0000", 0}, {"T:1234567890123", 0}, {"T:12a", 0},
                       {"T:", 0}, {"X:5", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        PutRequest(Request(32, {c.field}));
        // Twelve digits and the terminator. The filler shows that a refused field empties the
        // buffer instead of leaving old text in it.
        char out[13] = "junk";
        // The search starts right behind the header, where the fields of the request begin.
        EXPECT_EQ(TakeCashAmount(kPosHeaderSize, out), c.taken);
        EXPECT_EQ(std::string(out), c.taken ? std::string(c.field + 2) : "");
    }
}

TEST_F(Debit, Code34DateAndWindow)
{
    // A date of four digits has no year. On or after today it falls in this year, before today in
    // the next: 1221 becomes 261221 and 0105 becomes 270105. The window runs from 20 December to
    // 19 January, so 0301 is a valid date but too late. A date that is not in the calendar is
    // refused as malformed, not as outside the window.
    struct Case {
        const char* date;
        int result;
        const char* preDated;  // YYMMDD, or the refusal
    } const cases[] = {
        {"0105", 1, "270105"},        // 20 December: 5 January of the next year
        {"1221", 1, "261221"},
        {"1220", 1, "261220"},        // today
        {"20261230", 1, "261230"},
        {"0301", 0, "Data pre fora do limite/S2"},
        {"1219", 0, "Data pre fora do limite/S2"},  // a day gone is next year's, beyond the window
        {"105", 0, "Data lanc. invalido/S4"},
        {"01a5", 0, "Data lanc. invalido/S4"},
        // Inside the window as text, but no day of the calendar.
        {"1232", 0, "Data lanc. invalido/S4"},
        {"1300", 0, "Data lanc. invalido/S4"},
        {"20261240", 0, "Data lanc. invalido/S4"},
        {"20270229", 0, "Data lanc. invalido/S4"},  // 2027 is a common year
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.date);
        ASSERT_EQ(Run(ObtemParamDebitoPreDatado, 34, {"1000", c.date, kDebitTrack, "", "", ""}), c.result)
            << Refusal();
        if (c.result) {
            EXPECT_STREQ(Context().PreDatedDate, c.preDated);
            // The log keeps month and day only, so the two digits of the year are skipped in the
            // expected text.
            EXPECT_EQ(LogText(141, 4), std::string(c.preDated + 2, 4));
            EXPECT_STREQ(Context().ProcessingCode, "002900");
            EXPECT_EQ(internal_, 34);
        } else {
            EXPECT_EQ(Refusal(), c.preDated);
        }
    }
    // "99" of the year turns into "00".
    g_now = LocalNoon(2099, 12, 20);
    ASSERT_EQ(Run(ObtemParamDebitoPreDatado, 34, {"1000", "0105", kDebitTrack, "", "", ""}), 1) << Refusal();
    EXPECT_STREQ(Context().PreDatedDate, "000105");
    // 29 February of a leap year is a day.
    g_now = LocalNoon(2028, 2, 20);
    // The same day was refused above for 2027; from 20 February 2028 it exists and lies nine days
    // ahead, inside the window.
    ASSERT_EQ(Run(ObtemParamDebitoPreDatado, 34, {"1000", "0229", kDebitTrack, "", "", ""}), 1) << Refusal();
    EXPECT_STREQ(Context().PreDatedDate, "280229");
}

TEST_F(Debit, InstalmentDebits)
{
    struct Case {
        const char* name;
        TransactionService service;
        uint8_t code;
        std::vector<std::string> fields;
        int result;
        const char* expect;  // instalments when accepted, else the refusal
    };
    // Code 42 puts a type in front of the fields of code 40. The first instalment's date is day
    // and month, so "1501" is 15 January and "3201" has no such day. An amount of zero fails
    // differently: 42 calls it invalid with S4, while 40 lets it reach the limits, which start at
    // 1, and answers S2.
    const Case cases[] = {
        {"40", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "3", "1501", ""}, 1, "3"},
        {"42 right-aligned", ObtemParamDebitoParceladoTipo, 42, {"1", "1000", kDebitTrack, "", "0", "3", "1501", ""}, 1,
         "03"},
        {"42 of type 2", ObtemParamDebitoParceladoTipo, 42, {"2", "1000", kDebitTrack, "", "0", "3", "1501", ""}, 0,
         "Tipo Parcelamento invalido/S4"},
        {"42 of amount 0", ObtemParamDebitoParceladoTipo, 42, {"1", "000", kDebitTrack, "", "0", "3", "1501", ""}, 0,
         "Valor Invalido/S4"},
        {"40 of amount 0", ObtemParamDebitoParcelado, 40, {"0", kDebitTrack, "", "0", "3", "1501", ""}, 0,
         "Valor fora do limite/S2"},
        {"40 instalments beyond", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "7", "1501", ""}, 0,
         "Parcelas fora do limite/S2"},
        {"40 down payment of 13", ObtemParamDebitoParcelado, 40,
         {"1000", kDebitTrack, "", "1234567890123", "3", "1501", ""}, 0, "Valor Entrada invalido/S4"},
        {"40 no instalments", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "", "1501", ""}, 0,
         "Num.Parc. invalido/S4"},
        {"40 short date", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "3", "150", ""}, 0,
         "Data Parc. invalida/S4"},
        {"40 day 32", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "3", "3201", ""}, 0,
         "Data Parc. invalida/S4"},
        {"40 month 13", ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "3", "1513", ""}, 0,
         "Data Parc. invalida/S4"},
        {"39 day 31 of April", ObtemParamConsultaDebito, 39, {"1000", kDebitTrack, "", "0", "3", "3104", ""}, 0,
         "Data Parc. invalida/S4"},
        {"39", ObtemParamConsultaDebito, 39, {"1000", kDebitTrack, "", "0", "3", "1501", ""}, 1, "3"},
        {"39 beyond its own bounds", ObtemParamConsultaDebito, 39, {"1000", kDebitTrack, "", "0", "4", "1501", ""}, 0,
         "Parcelas fora do limite/S2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run(c.service, c.code, c.fields), c.result) << Refusal();
        if (!c.result) {
            EXPECT_EQ(Refusal(), c.expect);
            continue;
        }
        // Code 40 keeps "3" as it was sent, and 42 fills it up to "03".
        EXPECT_STREQ(Context().Installments, c.expect);
        // The request's day and month "1501" are turned round to month and day.
        EXPECT_STREQ(Context().SettlementDate, "0115");
        // Code 42 continues as code 40 from here on: internal code, transaction code and
        // processing code are the same for both, and only 39 keeps its own.
        EXPECT_EQ(internal_, c.code == 39 ? 39 : 40);
        EXPECT_EQ(Context().TrnCode, c.code == 39 ? 39 : 40);
        EXPECT_STREQ(Context().ProcessingCode, c.code == 39 ? "300020" : "173000");
    }
    // Code 40 asks for both debit positions of the issuer; 42 does not.
    SetIssuers({Issuer("58", {{26, '1'}, {44, '1'}})});
    ASSERT_EQ(Run(ObtemParamDebitoParcelado, 40, {"1000", kDebitTrack, "", "0", "3", "1501", ""}), 0);
    EXPECT_EQ(Refusal(), "Operacao nao permitida/S2");
    EXPECT_EQ(Run(ObtemParamDebitoParceladoTipo, 42, {"1", "1000", kDebitTrack, "", "0", "3", "1501", ""}), 1)
        << Refusal();
}

TEST_F(Debit, PreDatedDatesOfTheEstablishment)
{
    AcquirerConfig config = {};
    // The entry borrows an object on this test's stack. It has to be let go before the test
    // returns, which the last line does; the checks between are EXPECTs, so a failure does not
    // skip it.
    Entry().acquirerConfig = &config;
    PreDatedDates d = {};
    ComputeDateLimits(Entry(), &d);
    EXPECT_STREQ(d.earliest, "20122026");
    // Dates here are day, month and four-digit year. From 20 December, 11 days reach the 31st and
    // 19 more give 19 January.
    EXPECT_STREQ(d.firstInstalment, "19012027");  // today + 30

    char date[9] = "01112026";
    // A date already past is replaced in the caller's buffer by today's, and the result is 1. A
    // date still ahead gives 0.
    EXPECT_EQ(CompareTodayWithDate(date), 1);
    EXPECT_STREQ(date, "20122026");
    std::strcpy(date, "21122026");
    EXPECT_EQ(CompareTodayWithDate(date), 0);
    // The count starts from today and not from the buffer's 21 December: 20 December plus 12 days
    // is 1 January, where the buffer's date would give 2 January.
    DateInDays(date, 12);
    EXPECT_STREQ(date, "01012027");
    Entry().acquirerConfig = nullptr;
}

TEST_F(Debit, Code32SecurityCodeChipRuleAndIssuer24Product)
{
    // Issuer "58" asks for the security code of swiped cards.
    SetIssuers({Issuer("58", {{26, '1'}, {41, '1'}, {44, '1'}, {48, '1'}}), Issuer("60", {{26, '1'}, {40, '1'}})});
    EXPECT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", ""}), 0);
    EXPECT_EQ(Refusal(), "Cartao exige CVC2/S2");
    EXPECT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", "", "CVV:123"}), 1) << Refusal();
    EXPECT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", ""},
                  [] { Context().SecurityCodeWaived = 1; }),
              1)
        << Refusal();

    // An issuer whose cards must be read by chip: a swiped debit card is refused.
    SetIssuers({Issuer("58", {{26, '1'}, {41, '1'}, {44, '1'}, {50, '1'}}), Issuer("60", {{26, '1'}, {40, '1'}})});
    EXPECT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", kDebitTrack, "", ""}), 0);
    EXPECT_EQ(Refusal(), "Cartao exige chip/FF");

    // A voucher of issuer "24" keeps the card's product number (the two digits after the
    // expiry, service code and the next eleven characters) in the complement.
    SetIssuers({Issuer("24", {{26, '1'}, {40, '1'}})});
    SetRanges({Range("6062830000000000", "6062839999999999", "24")});
    ASSERT_EQ(Run(ObtemParamDebitoVista, 32, {"1000", "6062830000000001=2912101000000019000", "", ""}), 1)
        << Refusal();
    // The product is stored as the number 19 in one byte, not as two digits.
    EXPECT_EQ(Module().logComplement[0][77], 19);
    EXPECT_STREQ(Context().ProcessingCode, "183000");
}

class DebitDates : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        // The tree has to be set up first; the fixed date is then laid over it.
        UseFakeClock(LocalNoon(2026, 12, 20));
    }
};

TEST_F(DebitDates, FromTheAcquirerFileAndOnADayChange)
{
    WriteCompany("EMP00001");
    WriteConfig("config/corvanet/EMP00001/corvanet0503.ini", cfgtest::MinimalTables().Text());
    int32_t index = -1;
    CompanyTableEntry* e = AddEntry("EMP00001", &index);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(e->acquirerConfig, nullptr);
    struct Case {
        const char* file;   // the [Debito] keys
        const char* earliest;
        const char* latest;
        const char* first;
    } const cases[] = {
        {"DataPreDatado=10\nDataLimitePreDatado=20\nDataLimitePrimParcela=3\n", "30122026", "09012027", "23122026"},
        {"DataPreDatado=01112026\nDataLimitePreDatado=01112026\nDataLimitePrimParcela=01112026\n", "20122026",
         "20122026", "20122026"},
        {"DataPreDatado=05012027\nDataLimitePreDatado=31012027\nDataLimitePrimParcela=28022027\n", "05012027",
         "31012027", "28022027"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteConfig("config/corvanet.ini", std::string("[Debito]\n") + c.file);
        // Every row rewrites the same path, so the cached copy has to go or a row would be checked
        // against the keys of the one before.
        NV_InifileCacheClear();
        PreDatedDates d = {};
        ReadPreDatedDates(*e, &d, "config/corvanet.ini");
        EXPECT_STREQ(d.earliest, c.earliest);
        EXPECT_STREQ(d.latest, c.latest);
        EXPECT_STREQ(d.firstInstalment, c.first);
    }

    // The day change: open establishments only; the file with local configuration on.
    e->state = kEstabOpen;
    MutableConfig().localConfigEnabled = 1;
    WriteConfig("config/corvanet.ini", "[Debito]\nDataPreDatado=2\n");
    NV_InifileCacheClear();
    RefreshPreDatedDates();
    // The file's 2 days are counted from 20 December.
    EXPECT_STREQ(e->acquirerConfig->preDated.earliest, "22122026");
    // With local configuration off the file's 2 days no longer count, although the file is still
    // there; the date comes from the Terminal. It also puts the shared option back.
    MutableConfig().localConfigEnabled = 0;
    UseFakeClock(LocalNoon(2026, 12, 21));
    RefreshPreDatedDates();
    EXPECT_STREQ(e->acquirerConfig->preDated.earliest, "21122026");  // the Terminal's 0 days
    e->state = kEstabClosed;
    UseFakeClock(LocalNoon(2026, 12, 22));
    RefreshPreDatedDates();
    // The clock has moved on to the 22nd, but a closed establishment keeps the date of its last
    // refresh.
    EXPECT_STREQ(e->acquirerConfig->preDated.earliest, "21122026");
}

}  // namespace
