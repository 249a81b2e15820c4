// The bar-code and bill-payment services (242): the answers given here (0, 32, 33, 65), the
// values and records of the host requests (16, 18, 50, 70), the bill checks and the cancellation
// of a card-paid bill against a real transaction log.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "card_tables_fixture.h"
#include "log_test_support.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// Track 2 of a debit card: the number, then after the '=' the expiry date 2912 and the rest. The
// number lies in the range that SetUp assigns to issuer 21, so a card lookup on it succeeds.
const char kTrack[] = "5187590000000001=29121010000000000000";
const char kCard[] = "5187590000000001";
// A 44-digit bank slip: bank 001, currency 9, check digit 9, due-date factor 1000, value
// 0000012345, then 25 zeros. The check digit is modulo 11 over the other 43 digits with weights 2
// to 9 from the right: the sum is 156, 156 mod 11 is 2, and 11 - 2 gives 9. A change to another
// digit calls for a new check digit.
const char kSlipBar[] = "00199100000000123450000000000000000000000000";
// The same slip as a 47-digit typed line. It must keep describing the bill of kSlipBar, because
// the inspection test expects one and the same block from both.
const char kSlipLine[] = "00190000090000000000000000000000910000000012345";
// A utility bill. Its value is the 11 digits from position 4, 20000000012, which the inspection
// block shows with 12 digits as 020000000012.
const char kUtilityBar[] = "82652000000001234567890123456789012345678901";

struct Item {
    char tag;
    std::string data;
};
// Splits a reply into items. After a 30-byte header each item is a length byte, a tag and the
// data. The length counts the tag, so "Transacao OK" (12 characters) has length 13 and takes 14
// bytes.
std::vector<Item> Items(const std::vector<uint8_t>& reply)
{
    std::vector<Item> out;
    for (size_t at = 30; at + 1 < reply.size();) {
        const size_t n = reply[at];
        // A zero length or an item that would run past the end stops the walk, so a malformed
        // reply shows up as too few items.
        if (n == 0 || at + 1 + n > reply.size()) break;
        out.push_back({char(reply[at + 1]), std::string(reinterpret_cast<const char*>(&reply[at + 2]), n - 1)});
        at += n + 1;
    }
    return out;
}

// Calls the bar-code service directly for one open establishment. Run fills the module's request
// and log buffers and keeps the outcome in text_, code_ and internal_; replies sent by the service
// are collected in logtest::g_replies.
class Bills : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        // The prepared entry is not counted until this line, and the count has to include it
        // before it is made the current establishment.
        Establishments().count += 1;
        e->state = kEstabOpen;
        SetCurrentEstablishment(0);
        Entry().tables.issuers = Table({Issuer("21", {{44, '1'}})}, kIssuerRecordWidth);
        Entry().tables.issuerCount = 1;
        Entry().tables.ranges = Table({Range("5187590000000000", "5187599999999999", "21")}, kRangeRecordWidth);
        Entry().tables.rangeCount = 1;
        std::string terminal(kTerminalRecordWidth, '0');
        std::memcpy(&terminal[499], "000000000100000000100000", 24);  // debit payment 1.00 to 1000.00
        std::memcpy(&terminal[523], "000000000100000000050000", 24);  // registration 1.00 to 500.00
        Entry().tables.terminal = Table({terminal}, kTerminalRecordWidth);
    }
    void TearDown() override
    {
        ResetRoutingForTest();
        ResetEstablishmentsForTest();
        ClearTransactionContext();
        LogFixture::TearDown();
    }
    static CompanyTableEntry& Entry() { return Establishments().entries[0]; }
    // Lays records out as the module's tables hold them: a stride of width + 1 in zeroed memory,
    // so each record ends in a zero. Two records of width 3 take 2 * 4 + 1 = 9 bytes and start at
    // 0 and 4. A record must not be longer than the width.
    static char* Table(const std::vector<std::string>& records, int width)
    {
        const size_t stride = size_t(width) + 1;
        char* t = static_cast<char*>(NV_MemMalloc(records.size() * stride + 1));
        std::memset(t, 0, records.size() * stride + 1);
        for (size_t i = 0; i < records.size(); ++i) std::memcpy(t + i * stride, records[i].data(), records[i].size());
        return t;
    }

    // Runs the 242 service on the fields (field 1 "X", then the sub-code and the rest).
    int Run(const std::vector<std::string>& fields)
    {
        std::vector<std::string> all = {"X"};
        all.insert(all.end(), fields.begin(), fields.end());
        const std::vector<uint8_t> m = Request(242, all);
        CorvanetModule& mod = Module();
        // The request goes into the module's exchange buffer as well as into the arguments. The
        // buffer is zeroed first so that no bytes of a longer earlier request remain behind a
        // shorter one.
        std::memset(mod.exchange.request, 0, sizeof mod.exchange.request);
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
        ClearTransactionContext();
        std::memset(mod.logRecord, 0, sizeof mod.logRecord);
        std::memset(mod.logComplement, 0, sizeof mod.logComplement);
        // The terminal's identity at the start of the log record. A cancellation finds only bills
        // logged for this terminal, so it must match the default terminal in Paid.
        std::memcpy(mod.logRecord[0], "TERM0001", 8);
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        // A value no test expects, so a later check for 0 proves that the service wrote it.
        internal_ = 0xEE;
        logtest::g_replies.clear();
        return ObtemParamCodigoBarras(m.data(), m.size(), text_, code_, &internal_);
    }
    // Fields 3 to 10 of a registration or debit payment: amount, kind, bill, due date.
    static std::vector<std::string> Bill(const std::string& sub, const std::string& amount, const std::string& kind,
                                         const std::string& bill, const std::string& due = "")
    {
        return {sub, "", amount, "", "", "", kind, bill, due};
    }
    static std::vector<std::string> Debit(const std::string& bill, const std::string& amount = "5000",
                                          const std::string& marker = "32")
    {
        std::vector<std::string> f = Bill("18", amount, "0", bill);
        // The track becomes element 11 of the list and the PIN block element 12; the card tests
        // below replace f[11] by that index.
        f.insert(f.end(), {marker, "", kTrack, "PINBLOCK"});
        return f;
    }
    std::string Refusal() const { return std::string(text_) + "/" + code_; }

    char text_[kRefusalTextSize];
    char code_[3];
    uint8_t internal_ = 0;
};

TEST_F(Bills, AnswersGivenHere)
{
    ASSERT_EQ(Run({"0"}), 1);
    EXPECT_EQ(internal_, 242);
    ASSERT_EQ(logtest::g_replies.size(), 1u);
    std::vector<uint8_t> reply = logtest::g_replies[0];
    // The 30-byte header, 14 bytes for the text item and 42 for the 'A' item (length, tag and 40
    // characters) make 86.
    EXPECT_EQ(reply.size(), 86u);
    EXPECT_EQ(reply[2], 0);
    std::vector<Item> items = Items(reply);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].data, "Transacao OK");
    EXPECT_EQ(items[1].tag, 'A');
    EXPECT_EQ(items[1].data, "01002012" + std::string(32, ' '));

    ASSERT_EQ(Run({"32", "", "12345"}), 1);
    reply = logtest::g_replies.at(0);
    // The 'A' item now has 4 + 12 + 4 + 56 = 76 characters, so the size is 30 + 14 + 78 = 122.
    EXPECT_EQ(reply.size(), 122u);
    EXPECT_EQ(Items(reply).at(1).data, "0132" "000000012345" "1212" + std::string(56, ' '));
    // The amount field has 12 digits: 13 digits do not fit, and a comma is not a digit.
    for (const char* bad : {"1234567890123", "12,50"}) {
        EXPECT_EQ(Run({"32", "", bad}), 0);
        EXPECT_EQ(Refusal(), "Valor Invalido/S4");
    }

    // Sub-code 65: a right bill is answered "Transacao OK" with "00"; the request ends here.
    ASSERT_EQ(Run({"65", "", "1000", "1", kSlipLine}), 1);
    EXPECT_EQ(internal_, 104);
    ASSERT_EQ(logtest::g_replies.size(), 1u);
    reply = logtest::g_replies[0];
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(Items(reply).at(0).data, "Transacao OK");
    EXPECT_EQ(Items(reply).at(1).data.substr(0, 2), "00");

    // Sub-code 70 is accepted without an answer from here; the internal code 100 is what the
    // caller gets to go on with.
    ASSERT_EQ(Run({"70"}), 1);
    EXPECT_EQ(internal_, 100);
    EXPECT_TRUE(logtest::g_replies.empty());
    EXPECT_EQ(Run({"71"}), 0);
    EXPECT_EQ(Refusal(), "Trans. invalida/S2");
    EXPECT_EQ(internal_, 0);
    EXPECT_EQ(Run({"abc"}), 0);
    EXPECT_EQ(Refusal(), "Trans. invalida/S2");
}

TEST_F(Bills, InspectionBlock)
{
    // Pins the clock half a year after the slip's due date, so the expected 20000703 cannot vary
    // with the day of the run.
    UseFakeClock(fwtest::LocalSeconds(2001, 1, 1, 10, 0, 0));
    struct Case {
        const char* kind;
        std::string bill;
        std::string block;  // the 'A' item, "" refused
    };
    // The block ends in the 44-digit bar code even when the terminal sent the 47-digit typed line,
    // as the second case shows.
    const std::string slipTail = "1" "3" "1" "33" "3" + std::string(kSlipBar);
    const Case cases[] = {
        // Bank slip, factor 1000: due 3 July 2000, value 12345.
        {"0", kSlipBar, "0133" "000000012345" "20000703" + slipTail},
        {"1", kSlipLine, "0133" "000000012345" "20000703" + slipTail},
        // A utility bill never derives a due date.
        {"0", kUtilityBar, "0133" "020000000012" "00000000" "0" "3" "1" "33" "4" + std::string(kUtilityBar)},
        {"0", std::string(kSlipBar).substr(0, 32), ""},
        {"1", kSlipBar, ""},  // a bar code is no typed line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bill);
        const int rc = Run({"33", c.kind, c.bill});
        if (c.block.empty()) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), "Codigo barras inv./S4");
            continue;
        }
        ASSERT_EQ(rc, 1);
        ASSERT_EQ(logtest::g_replies.size(), 1u);
        // The block has 4 + 12 + 8 + 6 + 44 = 74 characters for a slip and a utility bill alike:
        // 30 + 14 + 76 = 120.
        EXPECT_EQ(logtest::g_replies[0].size(), 120u);
        EXPECT_EQ(Items(logtest::g_replies[0]).at(1).data, c.block);
    }
}

TEST_F(Bills, BillChecksOfTheRequests)
{
    const std::string bar32 = std::string(kSlipBar).substr(0, 32);
    // The typed line of kUtilityBar: four groups of 11 digits, each followed by a check digit (9,
    // 7, 3 and 5). Without those four digits it is the 44-digit bar code.
    const std::string line48 = "826520000009001234567897012345678903123456789015";
    struct Case {
        std::vector<std::string> fields;
        const char* refusal;  // "" accepted
    };
    // The limits are tested one cent above the maximum set in SetUp: 50001 against 500.00 for a
    // registration, 100001 against 1000.00 for a debit payment. Sub-code 65 has a refusal text of
    // its own for a bill of the wrong length, while a wrong check digit (9 changed to 3) gives the
    // common text.
    const Case cases[] = {
        {Bill("16", "5000", "0", kSlipBar), ""},
        {Bill("16", "5000", "1", line48), ""},
        {Bill("16", "5000", "0", bar32), "Codigo barras inv./S4"},
        {Bill("16", "5000", "1", kSlipBar), "Codigo barras inv./S4"},
        {Bill("16", "5000", "2", kSlipBar), "Modo entrada inv./S4"},
        {Bill("16", "12a", "0", kSlipBar), "Valor Invalido/S4"},
        {Bill("16", "50001", "0", kSlipBar), "Valor fora do limite/S2"},
        {Bill("16", "5000", "0", kSlipBar, "20240230"), "Data venc.invalida/S4"},
        {Bill("16", "5000", "0", kSlipBar, "240230"), ""},  // 6 characters are kept unchecked
        {Debit(kSlipBar), ""},
        {Debit(bar32), "Codigo barras inv./S4"},
        {Debit(kSlipBar, "100001"), "Valor fora do limite/S2"},
        {Debit(kSlipBar, "5000", "33"), "Transacao invalida/S4"},
        {{"65", "", "1000", "0", bar32}, "Cod.barras inv./S4"},
        {{"65", "", "1000", "0", std::string(kSlipBar).replace(4, 1, "3")}, "Codigo barras inv./S4"},
        {{"65", "", "000", "0", kSlipBar}, "Valor Invalido/FF"},
        {{"65", "", "1000", "x", kSlipBar}, "Modo entrada inv./S4"},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& f : c.fields) trace += f + "|";
        SCOPED_TRACE(trace);
        const int rc = Run(c.fields);
        EXPECT_EQ(rc, *c.refusal ? 0 : 1) << Refusal();
        if (*c.refusal) {
            EXPECT_EQ(Refusal(), c.refusal);
        }
    }
}

TEST_F(Bills, RegistrationAndDebitPaymentFillTheirRecords)
{
    ASSERT_EQ(Run(Bill("16", "5000", "1", kSlipLine, "20240305")), 1) << Refusal();
    // A reference, so after the second Run below it shows the debit payment and no longer the
    // registration.
    const TransactionContext& ctx = Context();
    EXPECT_EQ(internal_, 64);
    EXPECT_EQ(ctx.TrnCode, 64);
    EXPECT_EQ(ctx.BarCodeSubCode, 16);
    EXPECT_EQ(ctx.BarCodeKind, '1');
    EXPECT_STREQ(ctx.BarCode, kSlipLine) << "the bill is kept as the terminal sent it";
    EXPECT_STREQ(ctx.BillDueDate, "20240305");
    TransactionLogRecord r;
    DecodeLogRecord(Module().logRecord[0], &r);
    // The log record tells the two kinds apart by this mark: '1' for a registration, '0' for a
    // debit payment. A cancellation accepts only '0'.
    EXPECT_EQ(r.billPayment, '1');
    EXPECT_EQ(LOGTEXT(r.entryMode), "021");
    EXPECT_EQ(LOGTEXT(r.amount), "5000");
    EXPECT_TRUE(logtest::g_replies.empty());

    ASSERT_EQ(Run(Debit(kSlipBar)), 1) << Refusal();
    EXPECT_EQ(internal_, 64);
    EXPECT_EQ(ctx.BarCodeSubCode, 18);
    EXPECT_STREQ(ctx.CardData, kTrack);
    EXPECT_STREQ(ctx.PinBlock, "PINBLOCK");
    DecodeLogRecord(Module().logRecord[0], &r);
    EXPECT_EQ(r.billPayment, '0');

    // A card outside the ranges, and one read from track 1 only, are refused.
    std::vector<std::string> f = Debit(kSlipBar);
    f[11] = "4111111111111111=2912101";
    EXPECT_EQ(Run(f), 0);
    EXPECT_EQ(Refusal(), "Vevo nao habilitada/FF");
    f[11] = std::string("CMT:") + kTrack;
    EXPECT_EQ(Run(f), 0);
    EXPECT_EQ(Refusal(), "Cartao invalido/S4");
}

// ----- cancellation of a card-paid bill --------------------------------------------------------------

struct Paid {
    uint8_t code = 64;
    char marker = '0';
    uint8_t state = kLogStateFinished;
    const char* response = "00";
    const char* terminal = "TERM0001";
    const char* amount = "000000005000";
};

// Adds a paid bill to the log and cancels it. The defaults of Paid and of Cancel match each other,
// so a case changes one value and the refusal can be put down to that value.
class BillCancel : public Bills {
protected:
    // The paid bill in the log (today, host reference 4567); its NSU.
    static std::string Put(const Paid& p)
    {
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, p.terminal);
        r.state = p.state;
        r.code = p.code;
        SetLogText(r.responseCode, sizeof r.responseCode, p.response);
        SetLogCardNumber(&r, kCard, nullptr);
        SetLogText(r.amount, sizeof r.amount, p.amount);
        // The cancellation looks the bill up by this host reference, which Cancel sends as its
        // document number.
        SetLogText(r.hostNsu, sizeof r.hostNsu, "4567");
        r.moduleId = 5;
        r.billPayment = uint8_t(p.marker);
        SetLogText(r.company, sizeof r.company, "EMP00001");
        uint8_t main[kLogRecordSize], complement[kLogComplementSize] = {};
        EncodeLogRecord(r, main);
        // Six digits and the closing zero; the number the log gave the record is handed back to
        // the caller.
        char nsu[7] = "";
        EXPECT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsuText, nsu, kLogFieldNsu,
                                    main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate, kLogFieldHhmmss,
                                    main + kLogOffsetTime, 0),
                  0);
        return nsu;
    }
    int Cancel(const std::string& document = "4567", const std::string& amount = "5000")
    {
        return Run({"50", "", "5000", "", "", "", "", "", "", "", "35", kTrack, amount, document});
    }
};

TEST_F(BillCancel, RefusedOriginals)
{
    struct Case {
        Paid paid;
        const char* refusal;
    };
    const Case cases[] = {
        {[] { Paid p; p.response = "51"; return p; }(), "Trn orig. negada/S4"},
        {[] { Paid p; p.marker = '1'; return p; }(), "Cancelamento invalido/S2"},
        {[] { Paid p; p.code = 65; return p; }(), "Cancelamento invalido/S2"},
        {[] { Paid p; p.state = kLogStateSent; return p; }(), "DOC inexistente/S3"},
        {[] { Paid p; p.terminal = "TERM0002"; return p; }(), "DOC inexistente/S3"},
        {[] { Paid p; p.amount = "000000005001"; return p; }(), "Dados invalidos/S4"},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty log. The module's log state is reset before its directory
        // is removed, then the scramblers and the module's log are set up again; otherwise the
        // record of an earlier case would also answer to reference 4567.
        ResetTransactionLogForTest();
        std::filesystem::remove_all(dir_ + "/log");
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
        Put(c.paid);
        EXPECT_EQ(Cancel(), 0);
        EXPECT_EQ(Refusal(), c.refusal);
    }
    EXPECT_EQ(Cancel("1234567890"), 0);
    EXPECT_EQ(Refusal(), "Num Doc.invalido/S3");
    EXPECT_EQ(Cancel("9999"), 0);
    EXPECT_EQ(Refusal(), "DOC inexistente/S3");
}

TEST_F(BillCancel, AcceptedCancellationCopiesTheOriginal)
{
    const std::string nsu = Put(Paid{});
    // The literal is split after \x04 because a hex escape takes every hex digit that follows:
    // "\x040305" would be one character. The part before the control character is the document
    // number.
    ASSERT_EQ(Cancel(std::string("4567\x04") + "0305"), 1) << Refusal();
    EXPECT_EQ(internal_, 65);
    const TransactionContext& ctx = Context();
    EXPECT_EQ(ctx.TrnCode, 65);
    // Only the card number is kept here, while the expiry date of the sent track goes into the log
    // record as 2912.
    EXPECT_STREQ(ctx.CardData, kCard);
    EXPECT_STREQ(ctx.Amount, "5000");
    EXPECT_EQ(ctx.OriginalState, kLogStateFinished);
    TransactionLogRecord r;
    DecodeLogRecord(Module().logRecord[0], &r);
    EXPECT_EQ(LOGTEXT(r.authorisation), "4567");
    EXPECT_EQ(std::string(r.referenceNsu, 6), nsu);
    EXPECT_EQ(LOGTEXT(r.expiry), "2912");
    EXPECT_EQ(LOGTEXT(r.cardNumber), "518759******0001");
    EXPECT_EQ(r.billPayment, '0');
    // The complement keeps the code of the original transaction, 64, beside the cancellation's own
    // 65.
    EXPECT_EQ(Module().logComplement[0][21], 64);
}

// The card must be the one that paid the bill, and its range must still lead to an issuer.
TEST_F(BillCancel, AnotherCardOrAMissingIssuerIsRefused)
{
    Put(Paid{});
    // This card lies in the same range and leads to the same issuer, so what refuses it is the
    // comparison with the logged card.
    const std::vector<std::string> other = {"50", "", "5000", "", "", "", "", "", "", "", "35",
                                            "5187591234560002=29121010000000000000", "5000", "4567"};
    EXPECT_EQ(Run(other), 0);
    EXPECT_EQ(Refusal(), "Dados invalidos/S4");

    // The old table is freed before its pointer is replaced. The range still names issuer 21 but
    // the table now holds only 22, so the card that paid the bill no longer leads to an issuer.
    NV_MemFree(Entry().tables.issuers);
    Entry().tables.issuers = Table({Issuer("22", {{44, '1'}})}, kIssuerRecordWidth);
    EXPECT_EQ(Cancel(), 0);
    EXPECT_EQ(Refusal(), "Vevo nao habilitada/FF");
}

}  // namespace
