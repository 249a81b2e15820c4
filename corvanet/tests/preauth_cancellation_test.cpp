// The pre-authorisation family (18) and the cancellations (35, 54, 55, 58, 175) against a real
// transaction log: the look-up of the original by document and authorisation (the day before,
// other companies, other modules), what each service checks of the original (amount, card,
// state, response, transaction code) and what it copies into the new records; originals approved
// offline; the undone mark of an earlier exchange.
#include <gtest/gtest.h>

#include <ftw.h>

#include <cstring>
#include <string>
#include <vector>

#include "aux_routines.h"
#include "cancellation_services.h"
#include "card_tables_fixture.h"
#include "fininvest_checks.h"
#include "log_test_support.h"
#include "module_config.h"
#include "nv_syscall.h"
#include "routing_tables.h"
#include "service_utilities.h"
#include "transaction_services.h"

namespace {

using cardtest::Issuer;
using cardtest::Range;
using cardtest::Request;

// The track is the card number, '=', then the expiry as year and month (2912); keyed requests send
// the same expiry as 1229. kCard is the number alone, and the credit cancellations are expected to
// leave exactly that in Context().CardData, whether the card was swiped or keyed.
const char kTrack[] = "4111111111111111=29121010000000000000";
const char kCard[] = "4111111111111111";

// Searches the text collected by the trace handler that SetUp installs. The list keeps growing
// during a test, so a test that checks one particular run must clear g_caught before it; otherwise
// text from an earlier run would satisfy the search.
bool AnythingCaught(const std::string& needle)
{
    for (const cardtest::Caught& c : cardtest::g_caught)
        if (c.text.find(needle) != std::string::npos) return true;
    return false;
}

// An original in the log.
struct Original {
    // The defaults describe a finished, approved sale of 100.00 that the credit cancellation
    // accepts for kTrack, amount 10000 and document 123456. Each test changes just the fields its
    // case depends on. The debit tests must replace code 48, for example by 32, 34 or 40.
    uint8_t code = 48;
    uint8_t state = kLogStateFinished;
    const char* pc = "003000";
    const char* response = "00";
    const char* amount = "000000010000";
    // This is the number the terminal sends as the document. The look-up ignores leading zeros, so
    // 000000888 finds an original stored with 888. An advice approved offline is found by its NSU
    // instead.
    const char* hostRef = "123456";
    const char* authorisation = "004321";
    const char* company = "EMP00001";
    const char* card = kCard;
    const char* fee = "";
    const char* cash = "";
    const char* total = "";      // complement: the amount sent
    const char* preDated = "";
    uint8_t moduleId = 5;
    // Put writes this character into byte 76 of the complement; the debit cancellation turns '1'
    // there into Context().DebitTrn58Flag 1.
    char trn58 = '0';
};

// Fixture with one open company, EMP00001, one issuer, one card range and one terminal record. The
// establishment table, routing tables, hooks, trace handler and transaction context outlive a
// single test, so they are reset on the way in or on the way out. Tests that change the module's
// traits or its configuration put them back themselves.
class Cancel : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        ResetEstablishmentsForTest();
        InitEstablishmentTable();
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        Establishments().count += 1;
        e->state = kEstabOpen;
        SetCurrentEstablishment(0);
        // The issuer's options are single characters at fixed positions of its record. Tests that
        // need other options free this table and build a new one, or overwrite a position in
        // place.
        Entry().tables.issuers = Table({Issuer("07", {{43, '1'}, {44, '1'}, {48, '0'}})}, kIssuerRecordWidth);
        Entry().tables.issuerCount = 1;
        // The range spans every number beginning with 411111. The other card used later,
        // 4111112222222222, also lies inside it, so that case is refused by the comparison with
        // the original and not because the card is unknown.
        Entry().tables.ranges = Table({Range("4111110000000000", "4111119999999999", "07")}, kRangeRecordWidth);
        Entry().tables.rangeCount = 1;
        terminal_ = std::string(kTerminalRecordWidth, '0');
        // Position 50 at '1' lets the pre-authorisation tests run without further setting up. The
        // operations test switches positions 50 and 51 itself to check when each one is asked for.
        terminal_[50] = '1';
        UseTerminal();
        SetCancellationHooks(nullptr);
        NV_TraceInstallHandler(&cardtest::g_catcher);
        // Cleared after the handler is in place, so a test starts with no text from the
        // preparation of the tables.
        cardtest::g_caught.clear();
    }
    void TearDown() override
    {
        NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET);
        SetCancellationHooks(nullptr);
        ResetRoutingForTest();
        ResetEstablishmentsForTest();
        ClearTransactionContext();
        LogFixture::TearDown();
    }
    static CompanyTableEntry& Entry() { return Establishments().entries[0]; }
    // An empty transaction log again.
    void FreshLog()
    {
        // The log's state in memory is reset before its files are removed, then the scramblers and
        // module 5 are defined again, because the next insert needs both. Tables of the company
        // and the routing are left alone. It must stay a void function, since ASSERT_EQ returns
        // from it on failure.
        ResetTransactionLogForTest();
        const std::string logs = dir_ + "/log";
        // FTW_DEPTH visits the contents of a directory before the directory itself, so remove()
        // finds each directory already empty. FTW_PHYS keeps the walk from following symbolic
        // links out of the test's directory.
        nftw(logs.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
        SetTransactionLogScramblers(constants_);
        ASSERT_EQ(DefineModuleLog(5, kL0503LogTraits), 0);
    }
    static char* Table(const std::vector<std::string>& records, int width)
    {
        // Each record takes its width plus one byte, and the zeroed memory gives it a terminator;
        // one more zero byte ends the table. Two records of width 10 thus take 2 * 11 + 1 = 23
        // bytes, the second starting at offset 11. A record must not be longer than the width, or
        // it would run into the next one.
        const size_t stride = size_t(width) + 1;
        char* t = static_cast<char*>(NV_MemMalloc(records.size() * stride + 1));
        std::memset(t, 0, records.size() * stride + 1);
        for (size_t i = 0; i < records.size(); ++i) std::memcpy(t + i * stride, records[i].data(), records[i].size());
        return t;
    }
    void UseTerminal()
    {
        // Changing terminal_ has no effect until this is called: the services read the company's
        // copy, which is freed and rebuilt here.
        NV_MemFree(Entry().tables.terminal);
        Entry().tables.terminal = Table({terminal_}, kTerminalRecordWidth);
    }

    // Inserts the original on the day (null: today); its NSU.
    static std::string Put(const Original& o, const char* mmdd = nullptr)
    {
        // Builds an original from the short description, encodes it and inserts it in the log
        // under its own company. Instalments 03 and entry mode 051 are fixed, so the tests can
        // recognise these values when a service copies them into the new record.
        TransactionLogRecord r = {};
        SetLogText(r.terminalId, sizeof r.terminalId, "TERM0001");
        r.state = o.state;
        r.code = o.code;
        SetLogText(r.processingCode, sizeof r.processingCode, o.pc);
        SetLogText(r.responseCode, sizeof r.responseCode, o.response);
        SetLogCardNumber(&r, o.card, nullptr);
        SetLogText(r.amount, sizeof r.amount, o.amount);
        SetLogText(r.fee, sizeof r.fee, o.fee);
        SetLogText(r.cashAmount, sizeof r.cashAmount, o.cash);
        SetLogText(r.hostNsu, sizeof r.hostNsu, o.hostRef);
        SetLogText(r.authorisation, sizeof r.authorisation, o.authorisation);
        SetLogText(r.preDated, sizeof r.preDated, o.preDated);
        SetLogText(r.instalments, sizeof r.instalments, "03");
        SetLogText(r.entryMode, sizeof r.entryMode, "051");
        r.moduleId = o.moduleId;
        SetLogText(r.company, sizeof r.company, o.company);
        uint8_t main[kLogRecordSize], complement[kLogComplementSize];
        EncodeLogRecord(r, main);
        TransactionLogComplement c = {};
        SetLogText(c.hostAmount, sizeof c.hostAmount, o.total);
        EncodeLogComplement(c, complement);
        // Bytes 76 and 194 to 209 are written straight into the encoded complement, after the
        // encoding so that it cannot overwrite them. The 16-character text lets a test prove that
        // this area was carried over into the new complement.
        complement[76] = uint8_t(o.trn58);
        std::memcpy(complement + 194, "ORIGINAL-DATA-16", 16);
        char nsu[7] = "";
        // The insert chooses the NSU and the day, and hands them back in the formats asked for: as
        // text for the caller, and into the NSU and date positions of the record itself. EXPECT_EQ
        // is used because ASSERT_EQ cannot stand in a function that returns a value; a failed
        // insert is still reported.
        EXPECT_EQ(InsertTerminalLog(o.company, main, complement, mmdd, kLogFieldNsuText, nsu, kLogFieldNsu,
                                    main + kLogOffsetNsu, kLogFieldMmdd, main + kLogOffsetDate, 0),
                  0);
        return nsu;
    }

    // Runs one service as a new request: context, both log buffers, request buffer and answers are
    // emptied first, so nothing from the previous case can make an expectation pass. Traits,
    // configuration, tables, chip-read flag and the log itself are not touched; a test sets those
    // before the call.
    int Run(TransactionService service, uint8_t code, const std::vector<std::string>& fields)
    {
        ClearTransactionContext();
        // What the chip-data parse of the dispatcher would have left in the context.
        std::memcpy(Context().ChipValues, chipValues_, sizeof Context().ChipValues);
        // Index 0 is the record in preparation and index 1 the original that was found. Both are
        // cleared, which lets a test tell a request without an original by a record 1 that is
        // still all zeros.
        std::memset(Module().logRecord, 0, sizeof Module().logRecord);
        std::memset(Module().logComplement, 0, sizeof Module().logComplement);
        const std::vector<uint8_t> m = Request(code, fields);
        CorvanetModule& mod = Module();
        // The whole buffer is cleared before the copy because requests differ in length; a short
        // one must not be followed by the tail of a longer one.
        std::memset(mod.exchange.request, 0, sizeof mod.exchange.request);
        std::memcpy(mod.exchange.request, m.data(), m.size());
        mod.exchange.requestLength = m.size();
        std::memset(text_, 0, sizeof text_);
        std::memset(code_, 0, sizeof code_);
        // The service receives the request's code here and may replace it by the code of the
        // operation it settled on: 18 becomes 26 for the cancellation of a pre-authorisation, and
        // 240 becomes 175.
        internal_ = code;
        return service(mod.exchange.request, mod.exchange.requestLength, text_, code_, &internal_);
    }
    // Joins text and code so that one comparison checks both, as in "DOC inexistente/S3". Run
    // clears the two buffers, so an accepted request that leaves them empty gives "/".
    std::string Refusal() const { return std::string(text_) + "/" + code_; }
    // Another terminal's cancellation of the company's transaction (its NSU and day MMDD) waiting
    // for the host: its exchange in the timeout table, as the request road enters it.
    enum class Waiting { kNone, kForIt, kForAnother, kForItOnAnotherDay };
    // Leaves the timeout table either empty or with this one entry. The waiting exchange belongs
    // to another terminal, TERM0002, and has its own NSU 999998, so only the cancelled NSU and day
    // connect it with the sale under test.
    static void CancellationWaiting(Waiting w, const std::string& nsu, const char* mmdd)
    {
        ResetRoutingTablesForTest();
        if (w == Waiting::kNone) return;
        const std::string named = w == Waiting::kForAnother ? std::string("999999") : nsu;
        // The day is month first, as in the log, and a null day stands for 5 March, the day on
        // which Put inserts when it gets none. An original put on another day must pass that day
        // here too, or the entry would name a different transaction.
        const char* day = w == Waiting::kForItOnAnotherDay ? "0101" : (mmdd ? mmdd : "0305");
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0002";
        in.nsu = "999998";
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.exchangeCode = 54;
        in.date = "0305";
        in.time = "100000";
        in.origin = 54;
        in.cancelledNsu = named.c_str();
        in.cancelledDate = day;
        ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    }
    static TransactionLogRecord NewRecord()
    {
        // Decodes record 0, the one the service has built in memory. It is not read from the log,
        // so it shows what would be written and not what was.
        TransactionLogRecord r;
        DecodeLogRecord(Module().logRecord[0], &r);
        return r;
    }

    std::string terminal_;
    // Sixteen characters and a terminator. Run copies them into the context after clearing it; the
    // other order would lose them.
    char chipValues_[17] = "";
    char text_[kRefusalTextSize];
    char code_[3];
    // Goes into the service with the request's code and comes out with the code it chose; Run sets
    // it afresh for each call.
    uint8_t internal_ = 0;
};

// ----- the look-up ------------------------------------------------------------------------------------

TEST_F(Cancel, TheLookUpFindsByDocumentOrAuthorisationTodayOrTheDayBefore)
{
    // The four records differ in what should keep them from being found or let them be found: the
    // kind of transaction, the module, and the day. The advice and the sale are put on earlier
    // days, the other two on the current one.
    Original advice;
    advice.code = kLogCodeOfflineApproved;
    const std::string adviceNsu = Put(advice, "0304");
    Original foreign;
    foreign.hostRef = "777777";
    foreign.moduleId = 6;
    Put(foreign);
    Original reversal;
    reversal.code = kLogCodeReversal;
    reversal.authorisation = "5555";
    Put(reversal);
    Original sale;
    sale.hostRef = "888";
    sale.authorisation = "5555";
    Put(sale, "0229");

    uint8_t main[kLogRecordSize], complement[kLogComplementSize];
    // The calls share the two buffers, so the checks of main that follow a successful call must
    // come before the next call replaces its contents.
    auto find = [&](const char* key, const char* ddmm, int mode) {
        return FindOriginalInLog("EMP00001", main, complement, key, ddmm, mode);
    };
    // An advice is found by its NSU, on the day before the given date.
    EXPECT_EQ(find(("000" + adviceNsu).c_str(), "0503", kFindByDocument), 1);
    EXPECT_EQ(main[kLogOffsetCode], kLogCodeOfflineApproved);
    // Another module's record is not this module's original.
    EXPECT_EQ(find("000777777", "0503", kFindByDocument), 0);
    // By authorisation the reversal is skipped; 1 March of a leap year looks at 29 February.
    EXPECT_EQ(find("005555", "0103", kFindByAuthorisation), 1);
    // The reversal and the sale carry the same authorisation, so the host number is what tells
    // them apart: the sale has 888, the reversal keeps the default 123456.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(main) + kLogOffsetHostNsu, 3), "888");
    EXPECT_EQ(find("000000888", "0103", kFindByDocument), 1);
    // The given day is day first: 2 March searches 2 March and 1 March, so the sale of 29 February
    // is already out of reach. The look-up goes back one day and no further.
    EXPECT_EQ(find("000000888", "0203", kFindByDocument), 0);
    EXPECT_EQ(find("??????", "0503", kFindByAuthorisation), 0);
    // PreviousDay changes the three values in place. From 1 March of year 24 it must give 29
    // February, which the next check compares as 2 * 100 + 29 = 229.
    int yy = 24, mm = 3, dd = 1;
    PreviousDay(&yy, &mm, &dd);
    EXPECT_EQ(mm * 100 + dd, 229);
}

// ----- debit cancellation ---------------------------------------------------------------------------

TEST_F(Cancel, DebitCancellationByTheOriginal)
{
    // One row per kind of original. For an accepted row, pc and preDated are what the new record
    // must carry; for a refused one they are not looked at.
    struct Case {
        const char* name;
        Original original;
        const char* amount;
        const char* document;
        const char* refusal;   // empty: accepted
        const char* pc;
        const char* preDated;
        Waiting waiting = Waiting::kNone;  // another cancellation waiting for the host
    };
    // The terminal names the total of a cash-back sale, not the purchase: 10000 of purchase and
    // 2000 of cash make 12000. A request for 12000 is accepted, and one for 10000 is refused
    // although it equals the amount field of the original.
    Original cashBack;
    cashBack.code = 32;
    cashBack.pc = "090000";
    cashBack.amount = "000000010000";
    cashBack.cash = "000000002000";
    cashBack.total = "000000012000";
    Original instalments;
    instalments.code = 40;
    Original preDated;
    preDated.code = 34;
    preDated.preDated = "0410";
    // The cases built on this original are the ones that must end with DebitTrn58Flag 1; the
    // others keep '0' and expect 0.
    instalments.trn58 = '1';
    Original voucher;
    voucher.code = 32;
    voucher.pc = "183000";
    Original fleet;
    fleet.code = 32;
    fleet.pc = "182000";
    Original cancelled;
    cancelled.code = 32;
    cancelled.state = 0x87;
    Original failed;
    failed.code = 32;
    failed.state = kLogStateFailed;
    Original denied;
    denied.code = 32;
    denied.response = "51";
    Original cancellation;
    cancellation.code = 35;
    Original stored;
    stored.code = 32;
    stored.state = kLogStateOfflineToSend;
    stored.pc = "002000";
    // A copy that differs from the stored debit in its processing code alone. One is accepted with
    // 002000 and the other refused with 003000, so the refusal can come from nothing else.
    Original storedCredit = stored;
    storedCredit.pc = "003000";
    // The processing code of the cancellation depends on both the original's transaction code and
    // its processing code: code 32 gives 290030 for 183000 and 290020 for 182000, while code 40
    // with the default 003000 gives 280030. Amounts are compared by value, so 10000 matches
    // 000000010000. A failed original answers like a missing one, but with S4 instead of S3.
    const Case cases[] = {
        {"cash-back", cashBack, "12000", "123456", "", "200000", "0000"},
        {"cash-back, purchase only", cashBack, "10000", "123456", "Dados invalidos/S4", "", ""},
        // 13 characters: its first 12 are the original's amount, the whole is not.
        {"amount of 13 characters", instalments, "0000000100009", "123456", "Valor Invalido/S4", "", ""},
        {"instalments", instalments, "10000", "123456", "", "280030", "0000"},
        {"pre-dated", preDated, "10000", "123456", "", "200020", "0410"},
        {"voucher", voucher, "10000", "123456", "", "290030", "0000"},
        {"fleet", fleet, "10000", "123456", "", "290020", "0000"},
        {"already cancelled", cancelled, "10000", "123456", "Cancelamento invalido/S2", "", ""},
        {"being cancelled by another", instalments, "10000", "123456", "Cancelamento invalido/S2", "", "",
         Waiting::kForIt},
        {"another sale being cancelled", instalments, "10000", "123456", "", "280030", "0000", Waiting::kForAnother},
        {"its NSU on another day being cancelled", instalments, "10000", "123456", "", "280030", "0000",
         Waiting::kForItOnAnotherDay},
        {"failed", failed, "10000", "123456", "DOC inexistente/S4", "", ""},
        {"denied", denied, "10000", "123456", "Trn orig. negada/S4", "", ""},
        {"a cancellation", cancellation, "10000", "123456", "Cancelamento invalido/S2", "", ""},
        {"stored debit", stored, "10000", "123456", "", "200020", "0000"},
        {"stored credit", storedCredit, "10000", "123456", "Tipo cancel. invalido/S4", "", ""},
        {"other document", instalments, "10000", "654321", "DOC inexistente/S3", "", ""},
        {"no document", instalments, "10000", "", "Num Doc.invalido/S3", "", ""},
    };
    std::memcpy(chipValues_, "A001B002C003D004", 17);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The originals share one document number, so each case needs an empty log; otherwise the
        // look-up could find the original of an earlier case. The wrapper is needed because an
        // ASSERT inside a helper only leaves the helper, not the test.
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        const std::string nsu = Put(c.original);
        ASSERT_NO_FATAL_FAILURE(CancellationWaiting(c.waiting, nsu, nullptr));
        const int rc = Run(ObtemParamCancelamentoDebito, 35, {kTrack, c.amount, c.document, "0503"});
        if (*c.refusal) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.refusal);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        const TransactionLogRecord r = NewRecord();
        EXPECT_EQ(internal_, 35);
        EXPECT_STREQ(Context().ProcessingCode, c.pc);
        EXPECT_EQ(LOGTEXT(r.processingCode), c.pc);
        // An original without a pre-date must give 0000 in the new record, not an empty field.
        EXPECT_EQ(LOGTEXT(r.preDated), c.preDated);
        // The reference NSU ties the cancellation to the original it cancels. The entry mode
        // checked below is also the original's, 051, although this request came with a track.
        EXPECT_EQ(LOGTEXT(r.referenceNsu), nsu);
        EXPECT_EQ(LOGTEXT(r.document), "123456");
        EXPECT_EQ(LOGTEXT(r.entryMode), "051");
        EXPECT_EQ(Context().OriginalState, c.original.state);
        EXPECT_STREQ(Context().CardData, kCard);
        // Byte 21 of the new complement keeps the transaction code of the original, which the new
        // record itself no longer shows, since it is a cancellation.
        EXPECT_EQ(Module().logComplement[0][21], c.original.code);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Module().logComplement[0]) + 194, 16), "ORIGINAL-DATA-16");
        EXPECT_EQ(Context().DebitTrn58Flag, c.original.trn58 == '1' ? 1 : 0);
        // Only a voucher cancellation keeps the chip values of the request (for its receipt).
        const std::string chipValues(reinterpret_cast<char*>(Module().logComplement[0]) + 178, 16);
        EXPECT_EQ(chipValues, std::strcmp(c.pc, "290030") == 0 ? "A001B002C003D004" : std::string(16, '\0'));
        if (c.original.cash[0]) {
            EXPECT_EQ(Context().CashBackFlag, 1);
            // The request's 12000 stays as the total, while Context().Amount goes back to the
            // purchase of 10000 and the cash part of 2000 goes into its own field of the record.
            EXPECT_STREQ(Context().TotalAmount, "000000012000");
            EXPECT_STREQ(Context().Amount, "000000010000");
            EXPECT_EQ(LOGTEXT(r.cashAmount), "000000002000");
        }
    }
}

TEST_F(Cancel, PasswordOfTheLayoutL0502Cancellation)
{
    // Issuer position 30 asks the layout-L0502 build for the cancellation password "SNH:": 16
    // hexadecimal characters that become the PIN block; a chip transaction needs none.
    const char kPassword[] = "0123456789ABCDEF";
    // position30 goes into the issuer record and snh is the text after "SNH:". The rows change the
    // build, the issuer option, the field and the chip flag in turn, so each condition for asking
    // the password is seen on its own.
    struct Case {
        const char* what;
        const ModuleTraits& (*traits)();
        char position30;
        const char* snh;   // null: no field
        bool chip;
        const char* refusal;  // empty: accepted
    } const cases[] = {
        {"L0503 asks no password", CorvanetL0503Traits, '1', nullptr, false, ""},
        {"issuer without the password", CorvanetL0502Traits, '0', nullptr, false, ""},
        {"missing", CorvanetL0502Traits, '1', nullptr, false, "Cartao exige senha/S2"},
        {"empty", CorvanetL0502Traits, '1', "", false, "Cartao exige senha/S2"},
        {"short", CorvanetL0502Traits, '1', "12345", false, "Cartao exige senha/S2"},
        {"long", CorvanetL0502Traits, '1', "0123456789ABCDEF0", false, "Cartao exige senha/S2"},
        {"not hexadecimal", CorvanetL0502Traits, '1', "0123456789ABCDEG", false, "Cartao exige senha/S2"},
        {"16 hexadecimal characters", CorvanetL0502Traits, '1', kPassword, false, ""},
        {"lower case", CorvanetL0502Traits, '1', "0123456789abcdef", false, ""},
        {"chip transaction", CorvanetL0502Traits, '1', nullptr, true, ""},
    };
    Original sale;
    sale.code = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        // The traits are chosen for the whole module, so the loop replaces them per case and the
        // test sets layout L0503 again after it; the tests that follow rely on that.
        Module().traits = &c.traits();
        NV_MemFree(Entry().tables.issuers);
        Entry().tables.issuers =
            Table({Issuer("07", {{43, '1'}, {44, '1'}, {48, '0'}, {30, c.position30}})}, kIssuerRecordWidth);
        Put(sale);
        cardtest::g_caught.clear();
        std::vector<std::string> fields = {kTrack, "10000", "123456", "0503"};
        if (c.snh) fields.push_back(std::string("SNH:") + c.snh);
        // Run does not reset the chip-read flag, so it is set just before the call and cleared
        // right after it. Left at 1, it would excuse the next case from the password.
        SetChipReadFlag(c.chip ? 1 : 0);
        const int rc = Run(ObtemParamCancelamentoDebito, 35, fields);
        SetChipReadFlag(0);
        EXPECT_EQ(Refusal(), *c.refusal ? c.refusal : "/");
        EXPECT_EQ(rc, *c.refusal ? 0 : 1);
        if (rc) {
            // The password is expected in the PIN block exactly as sent: lower-case digits are
            // accepted and not converted. With no field the block must be empty.
            EXPECT_STREQ(Context().PinBlock, c.snh ? c.snh : "");
        }
        // Whatever the road, the password reaches no trace or audit record.
        if (c.snh && *c.snh) {
            // This holds for refused passwords too. The short one, 12345, is also the beginning of
            // document 123456, so that case fails as well if the document number appears in a
            // trace.
            EXPECT_FALSE(AnythingCaught(c.snh)) << c.snh;
        }
    }
    Module().traits = &CorvanetL0503Traits();
}

TEST_F(Cancel, AdvicesNotYetAnsweredAreParkedOrRefused)
{
    // An advice already sent is parked until its answer comes. One still to be sent depends on the
    // immediate send: parked when that answers 1, refused when it answers 0. An advice in one of
    // the other two states is refused outright and leaves the wait table empty.
    struct Case {
        uint8_t state;
        int sent;   // what the immediate send answers
        const char* refusal;
        int parked;
    };
    const Case cases[] = {
        {kLogStateOfflineSent, 0, "Aguarde.../F0", 1},
        {kLogStateOfflineToSend, 1, "Aguarde.../F0", 1},
        {kLogStateOfflineToSend, 0, "Dados inval offline/S4", 0},
        {kLogStateOfflineStored, 0, "Cancelamento invalido/S2", 0},
        {0x87, 0, "Cancelamento invalido/S2", 0},
    };
    // The hook is a plain function pointer, so its lambda cannot capture a local variable; a
    // static one carries each case's answer to it.
    static int s_sent;
    CancellationHooks hooks = {};
    hooks.sendOfflineNow = [](CompanyTableEntry*, const uint8_t*, const uint8_t*) { return s_sent; };
    SetCancellationHooks(&hooks);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.state));
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        // The wait table is separate from the log, and FreshLog does not empty it. Without this
        // call an advice parked by one case would count in the next.
        ClearWaitTables();
        s_sent = c.sent;
        Original advice;
        advice.code = kLogCodeOfflineApproved;
        advice.state = c.state;
        const std::string nsu = Put(advice);
        // Debit and credit cancellation are tried on the same advice, one after the other. Both
        // answer alike, and the count after the loop is still 1 for a parked advice, so asking a
        // second time does not park it twice.
        for (auto service : {ObtemParamCancelamentoDebito, ObtemParamCancelamentoCredito}) {
            EXPECT_EQ(Run(service, 35, {kTrack, "10000", nsu}), 0);
            EXPECT_EQ(Refusal(), c.refusal);
        }
        EXPECT_EQ(OfflineWaitTable().count, c.parked);
    }
    // The caught text is not cleared between the cases, so this checks that the message appeared
    // somewhere in the loop, not in one given case.
    EXPECT_TRUE(AnythingCaught("Cancelamento invalido - trn esperando confirmacao"));
}

// ----- credit cancellations --------------------------------------------------------------------------

TEST_F(Cancel, CreditCancellationByTheOriginal)
{
    // sentAmount is the amount that must go on to the host, which differs from the terminal's when
    // the original had a fee. The service is part of the case because the swiped and the keyed
    // cancellation do not accept the same originals.
    struct Case {
        const char* name;
        Original original;
        const char* mmdd;   // day of the original (null: today)
        TransactionService service;
        std::string card;
        const char* amount;
        const char* refusal;
        const char* sentAmount;
        Waiting waiting = Waiting::kNone;  // another cancellation waiting for the host
    };
    Original sale;
    Original foreign;
    foreign.company = "EMP00002";
    // The sale holds 9500 and a fee of 500, and the terminal sends the sum, 10000. The
    // cancellation is accepted for that sum, passes on 9500 and keeps the fee in its own field;
    // 10001 is refused.
    Original withFee;
    withFee.pc = "003009";
    withFee.amount = "9500";
    withFee.fee = "500";
    Original cancelled;
    cancelled.state = 0x87;
    Original cancellation;
    cancellation.code = 54;
    // A transaction of code 63 tells the two services apart: the swiped cancellation refuses it
    // and the keyed one accepts it.
    Original consult;
    consult.code = 63;
    Original debit;
    debit.code = 32;
    const Case cases[] = {
        {"the day before", sale, "0304", ObtemParamCancelamentoCredito, kTrack, "10000", "", "10000"},
        {"another company", foreign, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000", "DOC inexistente/S3", ""},
        {"with fee", withFee, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000", "", "9500"},
        {"with fee, other amount", withFee, nullptr, ObtemParamCancelamentoCredito, kTrack, "10001",
         "Valor Invalido/S4", ""},
        {"already cancelled", cancelled, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000",
         "Cancelamento invalido/S2", ""},
        {"a cancellation", cancellation, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000",
         "Cancelamento invalido/S2", ""},
        {"a credit query by 54", consult, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000",
         "Cancelamento invalido/S2", ""},
        {"a credit query by 55", consult, nullptr, ObtemParamCancelamentoCreditoDigitado, kCard, "10000", "", "10000"},
        {"a debit sale", debit, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000", "Cancelamento invalido/S2", ""},
        {"another card", sale, nullptr, ObtemParamCancelamentoCredito, "4111112222222222=2912", "10000",
         "Dados invalidos/S4", ""},
        {"keyed", sale, nullptr, ObtemParamCancelamentoCreditoDigitado, kCard, "10000", "", "10000"},
        {"keyed, 13-character amount", sale, nullptr, ObtemParamCancelamentoCreditoDigitado, kCard, "0000000010000",
         "Valor Invalido/S4", ""},
        {"keyed, 20-character card", sale, nullptr, ObtemParamCancelamentoCreditoDigitado, "41111111111111110000",
         "10000", "Num.cartao invalido/S4", ""},
        {"keyed, already cancelled", cancelled, nullptr, ObtemParamCancelamentoCreditoDigitado, kCard, "10000",
         "Cancelamento invalido/S2", ""},
        {"being cancelled by another", sale, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000",
         "Cancelamento invalido/S2", "", Waiting::kForIt},
        {"the day before, being cancelled by another", sale, "0304", ObtemParamCancelamentoCredito, kTrack, "10000",
         "Cancelamento invalido/S2", "", Waiting::kForIt},
        {"keyed, being cancelled by another", sale, nullptr, ObtemParamCancelamentoCreditoDigitado, kCard, "10000",
         "Cancelamento invalido/S2", "", Waiting::kForIt},
        {"another sale being cancelled", sale, nullptr, ObtemParamCancelamentoCredito, kTrack, "10000", "", "10000",
         Waiting::kForAnother},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        const std::string nsu = Put(c.original, c.mmdd);
        // The waiting entry gets the original's own day. For the sale of the day before that is
        // 0304; with the current day the entry would not match and the refusal expected there
        // would not come.
        ASSERT_NO_FATAL_FAILURE(CancellationWaiting(c.waiting, nsu, c.mmdd));
        const int rc = Run(c.service, 54, {c.card, c.amount, "123456", "0503"});
        if (*c.refusal) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.refusal);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        // Both services are run with request code 54, so 55 for the keyed one shows that the
        // service itself sets the code.
        EXPECT_EQ(internal_, c.service == ObtemParamCancelamentoCredito ? 54 : 55);
        // Compared as numbers because the context may hold the amount with leading zeros while the
        // table has it without.
        EXPECT_EQ(std::atoll(Context().Amount), std::atoll(c.sentAmount));
        const TransactionLogRecord r = NewRecord();
        EXPECT_EQ(LOGTEXT(r.referenceNsu), nsu);
        EXPECT_EQ(LOGTEXT(r.preDated), "0000");
        EXPECT_EQ(LOGTEXT(r.fee), c.original.fee);
        EXPECT_STREQ(Context().CardData, kCard);
    }
}

TEST_F(Cancel, TheOriginalDateFollowsTheDocumentOrComesAsTheNextField)
{
    // The original is three days old: only its own date finds it (today and the day before do not).
    Original sale;
    // The debit sale and the credit sale are put on the same day in the same log, so they carry
    // different documents, 123456 and 654321. Each service must then find its own.
    sale.code = 32;
    Put(sale, "0302");
    Original credit;
    credit.hostRef = "654321";
    Put(credit, "0302");
    struct Case {
        const char* what;
        // The separator is written as "\x04" followed by a second string because a hexadecimal
        // escape takes all the hexadecimal digits after it; written in one piece, the date's
        // digits would become part of the escape. When nothing follows the separator, the next
        // field is used as the date.
        std::vector<std::string> rest;  // after card and amount
        const char* refusal;            // empty: found
    } const cases[] = {
        {"the next field", {"DOCUMENT", "0203"}, ""},
        {"behind the document", {"DOCUMENT\x04" "0203"}, ""},
        {"behind the document, a tagged field next", {"DOCUMENT\x04" "0203", "CVV:123"}, ""},
        {"no date: today and the day before", {"DOCUMENT"}, "DOC inexistente/S3"},
        {"nothing behind the separator", {"DOCUMENT\x04", "0203"}, ""},
        {"a document too long", {"1234567890\x04" "0203"}, "Num Doc.invalido/S3"},
    };
    // The two originals serve all twelve runs. An accepted cancellation only prepares its record
    // and leaves the original in the log unchanged, so the same sale can be cancelled again by the
    // next case.
    for (const Case& c : cases) {
        for (const bool debit : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (debit ? ", 35" : ", 54"));
            std::vector<std::string> fields = {kTrack, "10000"};
            // The field is taken by value, since the word DOCUMENT in it is replaced by the number
            // of the sale that the service in question should find; the table itself stays as it
            // is.
            for (std::string f : c.rest) {
                const size_t at = f.find("DOCUMENT");
                if (at != std::string::npos) f.replace(at, 8, debit ? "123456" : "654321");
                fields.push_back(f);
            }
            const int rc = debit ? Run(ObtemParamCancelamentoDebito, 35, fields)
                                 : Run(ObtemParamCancelamentoCredito, 54, fields);
            EXPECT_EQ(Refusal(), *c.refusal ? c.refusal : "/");
            EXPECT_EQ(rc, *c.refusal ? 0 : 1);
        }
    }
}

TEST_F(Cancel, CancellationByNsu)
{
    // These originals stay in one log for all the cases because they are looked up by NSU, which
    // differs for each, and not by the document number they share.
    Original sale;
    const std::string nsu = Put(sale, "0304");
    Original cancelled;
    cancelled.state = 0x87;
    const std::string cancelledNsu = Put(cancelled);
    Original cancellation;
    cancellation.code = 55;
    const std::string cancellationNsu = Put(cancellation);
    Original offline;
    offline.code = kLogCodeOfflineApproved;
    const std::string offlineNsu = Put(offline);
    // A sale of another module of the company's log (module 7), named as such by the request.
    Original otherModule;
    otherModule.moduleId = 7;
    const std::string otherModuleNsu = Put(otherModule);

    struct Case {
        // The field joins the day, month first, the NSU of six digits and the module in two
        // digits: 0305, 000123 and 05 give 030500012305. The module must be the one that serves
        // the request, here 5, and also the one in the record.
        std::string field;
        const char* refusal;
        Waiting waiting = Waiting::kNone;  // another cancellation of the sale waiting for the host
    };
    const Case cases[] = {
        {"0305" + nsu + "05", "Cancelamento invalido/S2", Waiting::kForIt},
        {"0305" + nsu + "05", "", Waiting::kForAnother},
        {"0305" + nsu + "05", ""},   // found on the day before
        {"0305" + nsu + "06", "Dados invalidos/S4"},
        {"0305" + otherModuleNsu + "07", "Dados invalidos/S4"},
        {"0305" + cancelledNsu + "05", "Cancelamento invalido/S2"},
        {"0305" + cancellationNsu + "05", "Cancelamento invalido/S2"},
        // 131 passes the first code rule but not the second, which wants a credit code.
        {"0305" + offlineNsu + "05", "Cancelamento invalido/S2"},
        {"0301" + nsu + "05", "DOC inexistente/S3"},
        {"", "DOC inexistente/S3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The entry names the sale and its day, 0304, even though the request says 0305: what
        // counts is the day on which the original was found.
        ASSERT_NO_FATAL_FAILURE(CancellationWaiting(c.waiting, nsu, "0304"));
        const int rc = Run(ObtemParamCancelamentoPorNsu, 58, {c.field});
        if (*c.refusal) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.refusal);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        EXPECT_EQ(internal_, 58);
        const TransactionLogRecord r = NewRecord();
        // The request holds no card, amount or authorisation, so the values checked from here on
        // can only have come from the original.
        EXPECT_EQ(LOGTEXT(r.referenceNsu), nsu);
        EXPECT_EQ(LOGTEXT(r.authorisation), "004321");
        EXPECT_EQ(LOGTEXT(r.instalments), "03");
        EXPECT_STREQ(Context().OriginalDocument, "123456");
        EXPECT_EQ(std::atoll(Context().Amount), 10000);
    }
}

// An original that cannot be read from the log is not "DOC inexistente": the cancellation is
// refused with "Tente novamente" and the audit names the read failure; no new record is built.
TEST_F(Cancel, ALogReadFailureIsNotAMissingOriginal)
{
    // The sale is inserted while reading still works; the failure is switched on later, around the
    // service call alone.
    Original sale;
    const std::string nsu = Put(sale);
    const struct Case {
        const char* what;
        std::string field;
        bool readFails;
        const char* refusal;
    } cases[] = {
        {"missing original", "0305" + std::string("999998") + "05", false, "DOC inexistente/S3"},
        {"the read fails", "0305" + nsu + "05", true, "Tente novamente/S4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cardtest::g_caught.clear();
        // The read function is replaced in the table through which the log makes its system calls.
        // It is put back directly after the run, with no assertion in between that could leave the
        // test early and pass the failing function on to later tests.
        if (c.readFails) nv_sys.pread = logtest::FailingLogRead;
        const int rc = Run(ObtemParamCancelamentoPorNsu, 58, {c.field});
        nv_sys.pread = pread;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(Refusal(), c.refusal);
        EXPECT_EQ(LOGTEXT(NewRecord().referenceNsu), "");
        bool audited = false;
        // Both cases look for the sale's NSU in the audit. The first reads without error and must
        // not write the line, so a missing original is not reported as a read failure.
        for (const cardtest::Caught& a : cardtest::g_caught)
            if (a.text.find("Erro na leitura da LOG E:EMP00001 N:" + nsu) != std::string::npos) audited = true;
        EXPECT_EQ(audited, c.readFails);
    }
}

TEST_F(Cancel, CreditCancellationsOfAPrivateLabelIssuer)
{
    // A private-label issuer (position 39) qualifies for the credit range; with the Fininvest
    // conversion on only the converted sales (160 to 175) may be cancelled, under code 175.
    struct Case {
        // conversion is the option in the configuration and privateLabel the kind of issuer. byNsu
        // selects request 58 instead of 54, so both ways to an original are held to the same rule.
        // internal is checked for accepted cases only.
        const char* name;
        int conversion;
        bool privateLabel;
        uint8_t original;
        bool byNsu;
        const char* refusal;  // empty: accepted
        uint8_t internal;
    } const cases[] = {
        {"54, option off", 0, true, 48, false, "Vevo nao habilitada/FF", 0},
        {"58, option off", 0, true, 48, true, "Vevo nao habilitada/FF", 0},
        {"54, a sale not converted", 1, true, 48, false, "Cancelamento invalido/S2", 0},
        {"58, a sale not converted", 1, true, 48, true, "Cancelamento invalido/S2", 0},
        {"54, a converted sale", 1, true, 160, false, "", kFininvestCancel},
        {"58, a converted sale", 1, true, 162, true, "", kFininvestCancel},
        {"54, the cancellation of a converted sale", 1, true, kFininvestCancel, false, "Cancelamento invalido/S2", 0},
        {"58, the cancellation of a converted sale", 1, true, kFininvestCancel, true, "Cancelamento invalido/S2", 0},
        {"58, a converted sale, option off", 0, false, 162, true, "Cancelamento invalido/S2", 0},
        {"54, the option on, another issuer", 1, false, 48, false, "", 54},
        {"54, an offline sale", 0, false, kLogCodeOfflineApproved, false, "", 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        // The configuration belongs to the module and is not reset by Run or FreshLog, so each
        // case sets it and the test returns it to 0 at the end.
        MutableConfig().creditConversion = c.conversion;
        NV_MemFree(Entry().tables.issuers);
        Entry().tables.issuers =
            Table({Issuer("07", {{43, c.privateLabel ? '0' : '1'}, {39, c.privateLabel ? '1' : '0'}})},
                  kIssuerRecordWidth);
        Original sale;
        sale.code = c.original;
        const std::string nsu = Put(sale);
        // An offline sale is found by its NSU.
        const std::string document = c.original == kLogCodeOfflineApproved ? nsu : "123456";
        const int rc = c.byNsu ? Run(ObtemParamCancelamentoPorNsu, 58, {"0305" + nsu + "05"})
                               : Run(ObtemParamCancelamentoCredito, 54, {kTrack, "10000", document});
        EXPECT_EQ(Refusal(), *c.refusal ? c.refusal : "/");
        EXPECT_EQ(rc, *c.refusal ? 0 : 1);
        if (rc && !*c.refusal) {
            EXPECT_EQ(internal_, c.internal);
            // Code 175 goes with processing code 009000, and an ordinary credit cancellation with
            // 200030. A wrong choice between the two kinds would therefore show twice.
            EXPECT_STREQ(Context().ProcessingCode, c.internal == kFininvestCancel ? "009000" : "200030");
            EXPECT_EQ(LOGTEXT(NewRecord().referenceNsu), nsu);
        }
    }
    MutableConfig().creditConversion = 0;
}

TEST_F(Cancel, ConsumerCreditCancellationChoosesItsProcessingCode)
{
    // A private-label issuer qualifies for the kind-'4' range.
    struct Case {
        // result holds either the expected processing code or the refusal; the loop tells them
        // apart by the first letter, since a processing code begins with a digit and the refusals
        // here with 'C'.
        uint8_t original;
        const char* result;
        Waiting waiting = Waiting::kNone;  // another cancellation of the sale waiting for the host
    };
    // The original's code selects the processing code: 160 and 163 give 009000, 168 gives 019000,
    // and 170 has none and is refused with FF. A sale that another terminal is cancelling is
    // refused with S2 instead.
    const Case cases[] = {{160, "009000"},
                          {163, "009000"},
                          {168, "019000"},
                          {170, "Cancelamento invalido/FF"},
                          {160, "Cancelamento invalido/S2", Waiting::kForIt},
                          {160, "009000", Waiting::kForAnother}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.original));
        ASSERT_NO_FATAL_FAILURE(FreshLog());
        Original sale;
        sale.code = c.original;
        ASSERT_NO_FATAL_FAILURE(CancellationWaiting(c.waiting, Put(sale), nullptr));
        // In this request the date comes before the document, the reverse of the order in requests
        // 35 and 54.
        const int rc = Run(ObtemParamCancelamentoCrediario, 240, {"0", "10", "5", kTrack, "10000", "0503", "123456"});
        if (c.result[0] == 'C') {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.result);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        EXPECT_EQ(internal_, 175);
        EXPECT_EQ(Context().TrnCode, 175);
        EXPECT_STREQ(Context().ProcessingCode, c.result);
        EXPECT_EQ(NewRecord().code, 175);
    }
    // With an empty track the request is refused for that, even though the date and document are
    // absent as well.
    EXPECT_EQ(Run(ObtemParamCancelamentoCrediario, 240, {"0", "10", "5", "", "10000"}), 0);
    EXPECT_EQ(Refusal(), "Trilha 2 Invalida/S4");
}

// ----- the undone mark ----------------------------------------------------------------------------------

TEST_F(Cancel, AnEarlierExchangeOfTheTerminalIsMarkedUndone)
{
    // The transactions differ in state and kind. Only the sale that was sent and has no answer may
    // become undone: an opening in the same state and a sale already answered must stay as they
    // are. The fourth entry, 999999, has no record in the log.
    Original sent;
    sent.state = kLogStateSent;
    sent.response = "";
    const std::string nsu = Put(sent);
    Original opening;
    opening.code = kLogCodeOpening;
    opening.state = kLogStateSent;
    const std::string openingNsu = Put(opening);
    Original answered;
    answered.state = kLogStateAnswered;
    const std::string answeredNsu = Put(answered);
    // The entries are inserted in this order, so their indexes in the timeout table are 0 to 3,
    // and the calls below refer to them by index.
    for (const std::string& n : {nsu, openingNsu, answeredNsu, std::string("999999")}) {
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0001";
        in.nsu = n.c_str();
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.date = "0305";
        in.time = "100000";
        ASSERT_EQ(InsertTimeoutEntry(in, 0), 1);
    }
    // The record in preparation is the request's: the mark leaves it as it was.
    std::memset(Module().logRecord[0], 'R', kLogRecordSize);
    cardtest::g_caught.clear();
    // Each call takes its entry out of the table. Going from the highest index down keeps the
    // lower ones valid, whatever happens to the entries behind a removed one. Index 3 has no
    // record: the read failure is traced and the entry still goes.
    marca_trn_cancelada(3);
    EXPECT_TRUE(AnythingCaught("Erro na leitura da LOG * 5 *"));
    marca_trn_cancelada(2);
    marca_trn_cancelada(1);
    marca_trn_cancelada(0);
    EXPECT_EQ(Timeouts().count, 0);
    EXPECT_EQ(AllCharsEqual(Module().logRecord[0], kLogRecordSize, 'R'), 1);
    const Read undone = ReadBack(nsu);
    EXPECT_EQ(undone.main.state, kLogStateUndone);
    // The sale was inserted with an empty response, so 00 was written by the mark together with
    // the new state.
    EXPECT_EQ(LOGTEXT(undone.main.responseCode), "00");
    EXPECT_EQ(ReadBack(openingNsu).main.state, kLogStateSent);
    EXPECT_EQ(ReadBack(answeredNsu).main.state, kLogStateAnswered);
}

// ----- pre-authorisations ---------------------------------------------------------------------------------

TEST_F(Cancel, PreAuthorisationOperations)
{
    // terminal50 and terminal51 are the two options of the terminal record; internal and trn are
    // the codes expected afterwards. They differ for a swiped pre-authorisation, where the code
    // stays 18 and the transaction becomes 16, or 17 when the card is keyed.
    struct Case {
        const char* name;
        std::vector<std::string> fields;
        char terminal50, terminal51;
        const char* refusal;
        uint8_t internal;
        uint8_t trn;
        const char* audit;
    };
    // The first field selects the operation. For a capture the eleventh field is the number of
    // instalments: 01 asks for position 50, 03 for position 51, and a third digit is refused.
    // Operation 5 works with both positions at '0' but takes keyed cards only. A capture code may
    // have 8 characters and not 9.
    const Case cases[] = {
        {"unknown operation", {"9"}, '1', '1', "Parametro invalido/FF", 0, 0, ""},
        {"empty", {}, '1', '1', "Parametro invalido/FF", 0, 0, ""},
        {"swiped", {"0", kTrack, "", "10000", "", "REF123456789"}, '1', '1', "", 18, 16, ""},
        {"keyed", {"0", kCard, "1229", "10000", "", "", "CVV:123"}, '1', '1', "", 18, 17, ""},
        {"not allowed", {"0", kTrack, "", "10000"}, '0', '1', "Operacao nao permitida/S4", 0, 0, ""},
        {"long expiry", {"0", kCard, "12299", "10000"}, '1', '1', "Data invalida/S4", 0, 0, ""},
        {"no amount", {"0", kTrack, "", ""}, '1', '1', "Valor Invalido/S4", 0, 0, ""},
        {"capture", {"3", kTrack, "", "10000", "", "", "", "REF", "", "", "01"}, '1', '0', "", 25, 25, ""},
        {"capture, cash not allowed", {"3", kTrack, "", "10000", "", "", "", "REF", "", "", "01"}, '0', '1',
         "Operacao nao permitida/S4", 0, 0, "Captura preaut. a vista nao habilitada"},
        {"capture, instalments not allowed", {"3", kTrack, "", "10000", "", "", "", "REF", "", "", "03"}, '1', '0',
         "Operacao nao permitida/S4", 0, 0, "Captura preaut. parcelada nao habilitada"},
        {"capture, instalments", {"3", kCard, "1229", "10000", "", "", "", "REF", "", "", "123"}, '1', '1',
         "Num.Parc. invalido/S4", 0, 0, ""},
        {"for an establishment", {"5", kCard, "1229", "10000", "123456789012345", "12345678", "1234567890123456"},
         '0', '0', "", 28, 28, ""},
        {"for an establishment, swiped", {"5", kTrack, "1229", "10000", "1", "1"}, '1', '1', "Cartao invalido/S4", 0,
         0, ""},
        {"no establishment", {"5", kCard, "1229", "10000", "", "1"}, '1', '1', "Cod.estab inval./S4", 0, 0, ""},
        {"long capture code", {"5", kCard, "1229", "10000", "1", "123456789"}, '1', '1', "Cod.Captur. Invalido/S4",
         0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        terminal_[50] = c.terminal50;
        terminal_[51] = c.terminal51;
        UseTerminal();
        cardtest::g_caught.clear();
        const int rc = Run(ObtemParamPreAutorizacao, 18, c.fields);
        // Checked before the refusal branch leaves the iteration, because the cases that name an
        // audit text are refused ones.
        if (*c.audit) {
            EXPECT_TRUE(AnythingCaught(c.audit));
        }
        if (*c.refusal) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.refusal);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        EXPECT_EQ(internal_, c.internal);
        EXPECT_EQ(Context().TrnCode, c.trn);
        EXPECT_STREQ(Context().ProcessingCode, "003000");
    }
    // What the terminal sends after the capture code stays within its field.
    ASSERT_EQ(Run(ObtemParamPreAutorizacao, 18, {"5", kCard, "1229", "10000", "1", "1", "1234567890123456"}), 1);
    // Sixteen digits were sent and the first twelve are kept; the rest is dropped without a
    // refusal.
    EXPECT_STREQ(Context().SecondAmount, "123456789012");
    // Keyed on an issuer that asks the security code of keyed cards, without one.
    Entry().tables.issuers[46] = '1';
    EXPECT_EQ(Run(ObtemParamPreAutorizacao, 18, {"0", kCard, "1229", "10000"}), 0);
    EXPECT_EQ(Refusal(), "Cartao exige CVC2/S2");
}

TEST_F(Cancel, PreAuthorisationCancellations)
{
    // One log serves all the cases. The cancelled capture shares its authorisation with the good
    // one and differs in its document; the cancelled pre-authorisation has its own authorisation.
    Original preAuth;
    preAuth.code = 16;
    preAuth.authorisation = "4321";
    const std::string preAuthNsu = Put(preAuth);
    Original capture;
    capture.code = 25;
    capture.hostRef = "222";
    capture.authorisation = "7777";
    const std::string captureNsu = Put(capture);
    Original cancelledCapture = capture;
    cancelledCapture.hostRef = "333";
    cancelledCapture.state = 0x87;
    Put(cancelledCapture);
    Original cancelledPreAuth = preAuth;
    cancelledPreAuth.authorisation = "999";
    cancelledPreAuth.hostRef = "555";
    cancelledPreAuth.state = 0x87;
    Put(cancelledPreAuth);

    struct Case {
        // The fields are the operation, card, expiry, amount, an empty one, the day (day first),
        // the authorisation and the document.
        const char* name;
        std::vector<std::string> fields;
        const char* refusal;
        uint8_t internal;
        std::string referenceNsu;
        std::string waitingFor = "";  // the NSU another cancellation waiting for the host names
    };
    // Operation 2 looks for the original by authorisation: 999 finds the cancelled one although
    // the document sent is another's. When nothing is found it still goes on, with no reference
    // NSU. Operation 4 looks by document and needs the original: 444 is refused with S3, while 222
    // with authorisation 1111 is found and refused with S4.
    const Case cases[] = {
        {"of a pre-authorisation", {"2", kTrack, "", "10000", "", "0503", "4321", "123456"}, "", 26, preAuthNsu},
        {"of a pre-authorisation being cancelled", {"2", kTrack, "", "10000", "", "0503", "4321", "123456"},
         "Cancelamento invalido/S2", 0, "", preAuthNsu},
        {"of a capture being cancelled", {"4", kTrack, "", "10000", "", "0503", "7777", "222"},
         "Cancelamento invalido/S2", 0, "", captureNsu},
        {"of a pre-authorisation, another being cancelled", {"2", kTrack, "", "10000", "", "0503", "4321", "123456"},
         "", 26, preAuthNsu, captureNsu},
        {"without an original", {"2", kTrack, "", "10000", "", "0503", "000000", "123456"}, "", 26, ""},
        {"of a cancelled pre-authorisation", {"2", kTrack, "", "10000", "", "0503", "999", "123456"},
         "Cancelamento invalido/S2", 0, ""},
        {"long authorisation", {"2", kTrack, "", "10000", "", "0503", "1234567", "123456"},
         "Cod.autorizacao invalido/S4", 0, ""},
        {"zero amount", {"2", kTrack, "", "000", "", "0503", "4321", "123456"}, "Valor Invalido/S4", 0, ""},
        {"of a capture", {"4", kTrack, "", "10000", "", "0503", "7777", "222"}, "", 27, captureNsu},
        {"of a cancelled capture", {"4", kTrack, "", "10000", "", "0503", "7777", "333"},
         "Cancelamento invalido/S2", 0, ""},
        {"of a pre-authorisation as a capture", {"4", kTrack, "", "10000", "", "0503", "4321", "123456"},
         "Cancelamento invalido/S2", 0, ""},
        {"other authorisation", {"4", kTrack, "", "10000", "", "0503", "1111", "222"}, "DOC inexistente/S4", 0, ""},
        {"other amount", {"4", kTrack, "", "10001", "", "0503", "7777", "222"}, "Dados invalidos/S4", 0, ""},
        {"13-character amount", {"4", kTrack, "", "0000000010000", "", "0503", "7777", "222"}, "Valor Invalido/S4",
         0, ""},
        {"unknown document", {"4", kTrack, "", "10000", "", "0503", "7777", "444"}, "DOC inexistente/S3", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry for the capture's NSU is given to a pre-authorisation in one case. It counts
        // there as another transaction being cancelled, so the request must be accepted.
        ASSERT_NO_FATAL_FAILURE(
            CancellationWaiting(c.waitingFor.empty() ? Waiting::kNone : Waiting::kForIt, c.waitingFor, nullptr));
        const int rc = Run(ObtemParamPreAutorizacao, 18, c.fields);
        ResetRoutingTablesForTest();
        if (*c.refusal) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(Refusal(), c.refusal);
            continue;
        }
        ASSERT_EQ(rc, 1) << Refusal();
        EXPECT_EQ(internal_, c.internal);
        EXPECT_EQ(Context().TrnCode, c.internal);
        // For the accepted case without an original the expected reference is empty, so an NSU
        // taken from elsewhere would be noticed.
        EXPECT_EQ(LOGTEXT(NewRecord().referenceNsu), c.referenceNsu);
    }
}

TEST_F(Cancel, PreAuthorisationCancellationsCopyTheOriginalIntoTheNewRecord)
{
    Original preAuth;
    preAuth.code = 17;
    preAuth.authorisation = "4321";
    const std::string preAuthNsu = Put(preAuth);
    Original capture;
    capture.code = 25;
    capture.hostRef = "222";
    capture.authorisation = "7777";
    const std::string captureNsu = Put(capture);

    // '2' with its original: the original's instalments, date and NSU; the terminal's document
    // and authorisation.
    ASSERT_EQ(Run(ObtemParamPreAutorizacao, 18, {"2", kTrack, "", "10000", "", "0503", "4321", "98765"}), 1)
        << Refusal();
    TransactionLogRecord original;
    // The original found is read from buffer 1 and its date compared with the new record's, so the
    // test needs no fixed date of its own.
    DecodeLogRecord(Module().logRecord[1], &original);
    TransactionLogRecord r = NewRecord();
    EXPECT_EQ(LOGTEXT(r.instalments), "03");
    EXPECT_EQ(LOGTEXT(r.date), LOGTEXT(original.date));
    EXPECT_EQ(LOGTEXT(r.referenceNsu), preAuthNsu);
    EXPECT_EQ(LOGTEXT(r.document), "98765");
    // The terminal sent 4321 and the record holds it padded to six digits. The capture further
    // down keeps 7777 as the original has it, without padding.
    EXPECT_EQ(LOGTEXT(r.authorisation), "004321");
    // Operation 2 records the entry mode of this request, 021 for the swipe, not the original's
    // 051. Operation 4 takes over 051.
    EXPECT_EQ(LOGTEXT(r.entryMode), "021");
    // Without an original the original's buffers hold nothing, and the terminal's data go on.
    ASSERT_EQ(Run(ObtemParamPreAutorizacao, 18, {"2", kTrack, "", "10000", "", "0503", "555555", "98765"}), 1)
        << Refusal();
    EXPECT_EQ(AllCharsEqual(Module().logRecord[1], kLogRecordSize, 0), 1);
    r = NewRecord();
    EXPECT_EQ(LOGTEXT(r.referenceNsu), "");
    EXPECT_EQ(LOGTEXT(r.authorisation), "555555");

    // '4': the card number without the rest of the track, the capture's authorisation, host
    // reference, entry mode, NSU, date and time.
    ASSERT_EQ(Run(ObtemParamPreAutorizacao, 18, {"4", kTrack, "", "10000", "", "0503", "7777", "222"}), 1)
        << Refusal();
    // Decoded again because Run has cleared both buffers and the service has now found the
    // capture, not the pre-authorisation.
    DecodeLogRecord(Module().logRecord[1], &original);
    r = NewRecord();
    EXPECT_STREQ(Context().CardData, kCard);
    EXPECT_EQ(Context().CaptureKind, 1);
    EXPECT_EQ(Context().OriginalState, kLogStateFinished);
    // Exactly three characters are compared, so the check does not depend on a terminator after
    // them.
    EXPECT_EQ(std::string(Context().EntryMode, 3), "051");
    EXPECT_EQ(LOGTEXT(r.entryMode), "051");
    EXPECT_EQ(LOGTEXT(r.authorisation), "7777");
    EXPECT_EQ(LOGTEXT(r.document), "222");
    EXPECT_EQ(LOGTEXT(r.referenceNsu), captureNsu);
    EXPECT_EQ(LOGTEXT(r.date), LOGTEXT(original.date));
    EXPECT_EQ(LOGTEXT(r.time), LOGTEXT(original.time));
    EXPECT_EQ(LOGTEXT(r.instalments), "03");
}

}  // namespace
