// The layout-L0502 build of the module: its directed-brand list and the issuer test that the
// range registration asks, its own table file, the settings it reads its own way, the timeout
// kinds it handles differently, its pending-offline node and its mirrored log areas.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "log_test_support.h"
#include "multi_brand.h"
#include "nv_memory.h"
#include "offline_transmission.h"
#include "request_routing.h"
#include "routing_tables.h"
#include "server_core.h"

namespace {

using cfgtest::ConfigTree;
using cfgtest::MinimalTables;
using cfgtest::Padded;

// An issuer record: the code, then '0's, with '1' at the given positions.
std::string Issuer(const char* code, std::initializer_list<size_t> ones = {})
{
    // The record is filled to its full width with '0', so the marks at positions such as 40 to 44
    // exist and are off unless listed in ones. Issuer("07", {40}) is "07", then zeros, with a '1'
    // at index 40.
    std::string r = Padded(code, kIssuerRecordWidth, '0');
    for (size_t p : ones) r[p] = '1';
    return r;
}

// Fixture for tests of the layout-L0502 settings. A test that compares builds switches by calling
// ResetModuleForTest again with the other traits, then loads its settings anew.
class L0502Config : public ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        // Runs after the base's set-up so that the layout-L0502 traits are the ones in force when
        // the test body starts.
        ResetModuleForTest(CorvanetL0502Traits());
    }
    void WriteBrands(const std::string& body, const char* file = "config/empresas/EMP00001/multibandeira.ini")
    {
        WriteConfig(file, "[Bandeiras]\n" + body);
        // The ini reader keeps files in a cache. Without this, a test that rewrites a brand file
        // it has already loaded could be answered from the old text.
        NV_InifileCacheClear();
    }
    CompanyTableEntry Loaded(const char* code = "EMP00001")
    {
        // The entry starts as all zeros, so what a test finds in directedBrands comes from
        // CarregaMultiBandeira alone. Exactly 8 characters of the code are copied, so code must
        // have at least 8.
        CompanyTableEntry e{};
        std::memcpy(e.companyCode, code, 8);
        CarregaMultiBandeira(code, e);
        return e;
    }
};

}  // namespace

TEST(MultiBrandValue, WhatAnEntryDirectsToTheModule)
{
    // The last field decides whether an entry counts: it must begin with '5', so "55" counts while
    // "4" and an empty field do not. In "07;5" the second field is also the last one, so the entry
    // counts but has no third field to give a kind.
    struct Case {
        const char* value;
        int counts;
        const char* brand;
        char kind;
    } cases[] = {
        {"07;x;1;5", 1, "07", '1'},
        {"7;x;2;5", 1, "7", '2'},
        {"123;x;3;5", 1, "12", '3'},  // at most 2 characters of brand
        {"07;x;1;4", 0, "", 0},        // the last field begins with 4: another module's
        {"07;x;1;55", 1, "07", '1'},
        {"07;x;1;", 0, "", 0},
        {"07;5", 1, "07", 0},          // no third field: no kind
        {";x;1;5", 1, "", '1'},
        {"075", 0, "", 0},
        {"", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        DirectedBrandSlot slot;
        // The slot is filled with 'Z' first, so a brand without its terminator, or a kind the
        // parser forgot to set, fails the comparison. This is what makes the expected kind 0 of
        // "07;5" a real check.
        std::memset(&slot, 'Z', sizeof slot);
        ASSERT_EQ(ParseMultiBrandValue(c.value, &slot), c.counts);
        // A value that does not count makes no promise about the slot, so its contents are not
        // compared.
        if (!c.counts) continue;
        EXPECT_STREQ(slot.brand, c.brand);
        EXPECT_EQ(slot.kind, c.kind);
    }
    DirectedBrandSlot slot;
    EXPECT_EQ(ParseMultiBrandValue(nullptr, &slot), 0);
}

TEST(MultiBrandValue, IssuerBrandNumbers)
{
    // Several issuers share one brand number: 7 and 9 give 7, while 35, 36 and 57 give 1. That is
    // why an entry for brand "01" lets issuer "35" pass in the tests below. A result of 0 means
    // the issuer has no brand number.
    const struct {
        int issuer, brand;
    } cases[] = {{3, 2}, {89, 2}, {6, 6}, {7, 7}, {9, 7}, {54, 15}, {55, 10}, {35, 1}, {36, 1}, {57, 1},
                 {37, 5}, {45, 12}, {56, 61}, {1, 0}, {11, 0}, {99, 0}};
    for (const auto& c : cases) EXPECT_EQ(IssuerBrandNumber(c.issuer), c.brand) << c.issuer;
}

TEST_F(L0502Config, DirectedBrandDecidesWhichIssuersPass)
{
    // Brand 7 is directed with kind '1' (credit) and brand 2 with kind '2' (debit). The entry for
    // brand 10 ends in 4 and is not stored, which leaves a count of 2.
    WriteBrands("a=07;x;1;5\nb=02;x;2;5\nc=10;x;1;4\n");
    const CompanyTableEntry e = Loaded();
    EXPECT_EQ(e.directedBrands.enabled, 1);
    ASSERT_EQ(e.directedBrands.count, 2);
    struct Case {
        std::string issuer;
        int passes;
    } cases[] = {
        {Issuer("07"), 1},
        {Issuer("08"), 1},
        {Issuer("09"), 1},
        {Issuer("07", {40}), 0},      // debit: brand 7 is directed as credit only
        {Issuer("07", {41}), 0},
        {Issuer("07", {44}), 0},
        {Issuer("07", {43}), 1},      // 43 is no debit mark
        {Issuer("03", {40}), 1},      // brand 2 directed as debit
        {Issuer("03"), 0},
        {Issuer("21"), 0},            // brand 10: its entry belongs to another module
        {Issuer("35"), 0},
        {Issuer("11"), 0},            // no brand of its own
        {"07", 1},                    // a short record has no debit marks
    };
    for (const Case& c : cases) EXPECT_EQ(IsBrandDirected(e, c.issuer.c_str()), c.passes) << c.issuer;
    // The general issuer test gives the same refusal as IsBrandDirected for this debit record, so
    // callers that ask only IsIssuerUsable also follow the brand list in this build.
    EXPECT_EQ(IsIssuerUsable(e, Issuer("07", {40}).c_str()), 0);
}

TEST_F(L0502Config, WithoutAFileEveryIssuerButTheTwoPasses)
{
    CompanyTableEntry e = Loaded();
    // A count without enabled must have no effect. If the list were searched, its seven zeroed
    // slots would not match issuer "07" and the expectations below would fail.
    e.directedBrands.count = 7;  // left as it was: the list is not consulted
    EXPECT_EQ(e.directedBrands.enabled, 0);
    EXPECT_EQ(IsBrandDirected(e, Issuer("35").c_str()), 0);
    EXPECT_EQ(IsBrandDirected(e, Issuer("36").c_str()), 0);
    EXPECT_EQ(IsBrandDirected(e, Issuer("07").c_str()), 1);
    EXPECT_EQ(IsBrandDirected(e, Issuer("07", {40}).c_str()), 1);
    // The general file holds for a company without its own.
    WriteBrands("x=01;x;5;5\n", "config/multibandeira.ini");
    // EMP00002 has no file of its own, so enabled becomes 1 through the general file. Issuer "35"
    // now passes because its brand number is 1, though it is refused when there is no file, and
    // "07" is refused because brand 7 is not listed.
    const CompanyTableEntry g = Loaded("EMP00002");
    EXPECT_EQ(g.directedBrands.enabled, 1);
    EXPECT_EQ(IsBrandDirected(g, Issuer("35").c_str()), 1);
    EXPECT_EQ(IsBrandDirected(g, Issuer("07").c_str()), 0);
}

TEST_F(L0502Config, AtMostAHundredEntriesCount)
{
    std::string body;
    // Entries 0 to 99 direct brand 2 and only entry 100 directs brand 7. Repeated brands are not
    // merged, so the hundred "02" entries fill the list. Issuer "03" (brand 2) then passes, and
    // "07" could pass only through the entry that must be dropped.
    for (int i = 0; i < 101; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03u", unsigned(i) % 1000u);  // listed in file order
        body += std::string(key) + "=" + (i == 100 ? "07" : "02") + ";x;1;5\n";
    }
    WriteBrands(body);
    const CompanyTableEntry e = Loaded();
    EXPECT_EQ(e.directedBrands.count, kDirectedBrandMax);
    EXPECT_EQ(IsBrandDirected(e, Issuer("03").c_str()), 1);
    EXPECT_EQ(IsBrandDirected(e, Issuer("07").c_str()), 0) << "the 101st entry was kept";
}

TEST_F(L0502Config, AFileThatDirectsNothingIsReported)
{
    WriteBrands("a=07;x;1;4\n");
    const CompanyTableEntry e = Loaded();
    // A file that directs nothing differs from having no file: enabled is 1 with a count of 0, so
    // issuer "07" is refused here, while it passes when the file is absent.
    EXPECT_EQ(e.directedBrands.enabled, 1);
    EXPECT_EQ(e.directedBrands.count, 0);
    EXPECT_EQ(IsBrandDirected(e, Issuer("07").c_str()), 0);
    EXPECT_TRUE(Holds(AuditTexts(), "Empresa EMP00001 sem bandeira direcionada"));
}

// The layout-L0503 module asks its own test: the products database's, brand lists ignored.
TEST_F(ConfigTree, L0503IssuerTestIgnoresTheDirectedBrands)
{
    CompanyTableEntry e{};
    std::memcpy(e.companyCode, "EMP00001", 8);
    // Enabled with an empty list makes IsBrandDirected refuse issuer "07", as the test above
    // shows. Its acceptance here proves that the list was not asked.
    e.directedBrands.enabled = 1;  // would refuse every issuer
    EXPECT_EQ(IsIssuerUsable(e, Issuer("07").c_str()), 1);
    EXPECT_EQ(IsIssuerUsable(e, Issuer("35").c_str()), 0);
}

namespace {

// Adds one company to the establishment table. The tests load its tables through index_, the
// position that AddEntry reported.
class L0502Tables : public L0502Config {
protected:
    void SetUp() override
    {
        L0502Config::SetUp();
        WriteCompany("EMP00001");
        ASSERT_NE(AddEntry("EMP00001", &index_), nullptr);
    }
    void WriteTables(const char* base) { WriteConfig(std::string("config/corvanet/EMP00001/") + base + ".ini", MinimalTables().Text()); }
    // The ranges of the registration message (after the module's own registration).
    std::string Ranges()
    {
        // A load sends the module's own registration first and the ranges after it, so fewer than
        // two messages means no ranges were sent. The test must clear g_sent before the load, or
        // back() could belong to an earlier one. The first 31 bytes are skipped and the rest is
        // compared as text.
        if (cfgtest::g_sent.size() < 2) return "(none)";
        const auto& m = cfgtest::g_sent.back();
        return std::string(m.begin() + 31, m.end());
    }
    int32_t index_ = -1;
};

}  // namespace

TEST_F(L0502Tables, OnlyTheModulesOwnTableFileIsRead)
{
    // With only the other build's file in the company's directory, the load must return 0 and
    // leave the entry without tables, not fall back to that file.
    WriteTables("corvanet0503");
    EXPECT_EQ(CarregaTabelaControle(index_), 0);
    EXPECT_FALSE(TablesLoaded(Establishments().entries[index_]));
    WriteTables("corvanet0502");
    // The layout-L0502 file was written after the failed load, so the cache is dropped before
    // trying again.
    NV_InifileCacheClear();
    ASSERT_EQ(CarregaTabelaControle(index_), 1);
    EXPECT_EQ(Establishments().entries[index_].oldLayout, 0);
}

// The registration lists the ranges of directed issuers only ("07" is range 1, "35" range 2).
TEST_F(L0502Tables, RegistrationListsOnlyDirectedIssuers)
{
    // The case without a file must stay first: the loop only writes brand files and never removes
    // one, so a later null case would run with the previous case's file. The last case still sends
    // a registration, with a range of zeros, when no issuer is directed.
    struct Case {
        const char* brands;  // null: no file
        const char* ranges;
    } cases[] = {
        {nullptr, "c411111000-411111999"},
        {"a=07;x;1;5\n", "c411111000-411111999"},
        {"a=01;x;1;5\n", "c550000000-550000999"},
        {"a=07;x;1;4\n", "c000000000-000000000"},  // the registration without a range
    };
    WriteTables("corvanet0502");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.brands ? c.brands : "(no file)");
        if (c.brands) WriteBrands(c.brands);
        cfgtest::g_sent.clear();
        ASSERT_EQ(CarregaTabelaControle(index_), 1);
        EXPECT_EQ(Ranges(), c.ranges);
    }
}

TEST_F(L0502Config, TraceTagEmvOfGeralHoldsForEveryCompanyWithoutItsOwn)
{
    // The company's own section wins even when its value is 0: EMP00002 stays at 0 although
    // [Geral] says 1, and the two companies without a section take the 1.
    WriteConfig("config/extracorvanet.ini", "[Geral]\nTraceTagEmv=1\n[EMP00002]\nTraceTagEmv=0\n");
    for (const char* code : {"EMP00001", "EMP00002", "EMP00003"}) WriteCompany(code);
    struct Case {
        const char* code;
        int32_t trace;
    } cases[] = {{"EMP00001", 1}, {"EMP00002", 0}, {"EMP00003", 1}};
    for (const Case& c : cases) {
        AcquirerConfig* a = BuildAcquirerConfig(c.code, 5);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->traceTagEmv, c.trace) << c.code;
        // The configuration that BuildAcquirerConfig returns belongs to the caller, who must free
        // it with NV_MemFree.
        NV_MemFree(a);
    }
    // The layout-L0503 module does not read it.
    ResetModuleForTest(CorvanetL0503Traits());
    AcquirerConfig* a = BuildAcquirerConfig("EMP00001", 5);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->traceTagEmv, 0);
    NV_MemFree(a);
}

// Where the two builds read their general settings.
TEST_F(L0502Config, GeneralSettingsOfEachBuild)
{
    // The transition time is written in both places with different values, so the value loaded
    // tells which section and key the build reads: 041500 for layout L0502, 052500 for layout
    // L0503.
    WriteConfig("config/tarvocfg.ini", "[HoraTransicao]\nCorvanet=041500\n[Corvanet]\nHoraTransicao=052500\n");
    WriteConfig("config/corvanet.ini", "[TabBinsEspeciaisBit48]\nBinsEspeciais=606071;606282\nTabBinsEspeciaisBit48=1\n");
    WriteConfig("config/bloqueiocorvanet.ini", "[Geral]\nHabilitaBloqueio=1\n");
    CarregaConfigGeral();
    EXPECT_STREQ(Module().transitionTime, "041500");
    EXPECT_EQ(Config().blockingEnabled, 1);
    // Two BINs are listed and the load appends 602651, which gives three. When the list already
    // holds 602651, as in the second file below, the count stays at two.
    ASSERT_EQ(Config().bit48BinCount, 3);
    EXPECT_STREQ(Config().bit48Bins[0], "606071");
    EXPECT_STREQ(Config().bit48Bins[1], "606282");
    EXPECT_STREQ(Config().bit48Bins[2], "602651");
    EXPECT_EQ(Config().ticketCardHandling, 1);  // TrataCartaoTcketCar absent: the section's switch

    WriteConfig("config/corvanet.ini",
                "[TabBinsEspeciaisBit48]\nBinsEspeciais=602651;606071\nTrataCartaoTcketCar=0\nTabBinsEspeciaisBit48=1\n");
    NV_InifileCacheClear();
    CarregaConfigGeral();
    EXPECT_EQ(Config().bit48BinCount, 2);  // already there: not added again
    // A TrataCartaoTcketCar that is present wins over the section's switch, which is still 1 in
    // this file.
    EXPECT_EQ(Config().ticketCardHandling, 0);

    ResetModuleForTest(CorvanetL0503Traits());
    NV_InifileCacheClear();
    CarregaConfigGeral();
    EXPECT_STREQ(Module().transitionTime, "052500");
    EXPECT_EQ(Config().bit48BinCount, 0);
    // The two names differ only in letter case, so this expectation needs a file system that tells
    // them apart.
    EXPECT_EQ(Config().blockingEnabled, 0) << "config/BloqueioCorvanet.ini is another file";
}

// The EMV fall-back options are the layout-L0503 module's: the layout-L0502 module never reads
// them, so its EMV files always apply the AID acceptance test.
TEST_F(L0502Config, CompanyLoadLeavesTheEmvFallbackOptionsAlone)
{
    WriteConfig("config/empresas/EMP00001/confemv.ini", "[Geral]\nDesabilitaDescarteAids=1\nDesabilitaFallback=1\n");
    WriteCompany("EMP00001");
    struct Case {
        bool l0502;
        int options;
    } cases[] = {{true, 0}, {false, 1}};
    for (const Case& c : cases) {
        // Both passes load the same file with both options set to 1. Only the traits differ, so
        // the expected 0 for layout L0502 means the options were not taken from it.
        ResetModuleForTest(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        CompanyTableEntry* e = PrepareNewEstablishment("EMP00001");
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(ReloadCompanyConfig(*e), 1);
        EXPECT_EQ(e->emvFallback.discardAidsDisabled, c.options) << c.l0502;
        EXPECT_EQ(e->emvFallback.fallbackDisabled, c.options) << c.l0502;
        ReleaseCompanyEntry(*e);
        // The entry is released and then zeroed, so options loaded in one pass cannot be mistaken
        // for those of the next.
        std::memset(e, 0, sizeof *e);
    }
}

namespace {

// The timeout table and the wait tables outlive a single test, so they are emptied both before and
// after to keep entries from leaking between tests.
class L0502Timeouts : public logtest::LogFixture {
protected:
    void SetUp() override
    {
        LogFixture::SetUp();
        Timeouts().count = 0;
        ClearWaitTables();
    }
    void TearDown() override
    {
        Timeouts().count = 0;
        ClearWaitTables();
        LogFixture::TearDown();
    }
    static void Enter(uint8_t kind, const std::string& nsu)
    {
        TimeoutEntryInput in = {};
        in.terminalId = "TERM0001";
        in.nsu = nsu.c_str();
        // The entry falls due 30 seconds from now. The test scans with a time 60 seconds ahead, so
        // it expires without any real waiting.
        in.seconds = 30;
        in.companyCode = "EMP00001";
        in.exchangeCode = kind;
        in.date = "0305";
        in.time = "101010";
        // A failed ASSERT in this helper leaves only the helper. The calling test goes on, and its
        // later checks may fail as well.
        ASSERT_EQ(InsertTimeoutEntry(in, NowSeconds()), 1);
    }
    static void Park()
    {
        // A transaction request built by hand: the terminal is at bytes 4 to 11 and the company at
        // 20 to 27, so 30 bytes hold them all. Both match the values used in Enter, which ties the
        // parked request to the expiring entry.
        std::vector<uint8_t> m(30, 0);
        m[1] = 0x03;
        m[2] = kPosMsgTransaction;
        m[3] = 48;
        std::memcpy(&m[4], "TERM0001", 8);
        std::memcpy(&m[12], "012", 3);
        std::memcpy(&m[20], "EMP00001", 8);
        ASSERT_EQ(ParkRequest(OfflineWaitTable(), "EMP00001", "TERM0001", m.data(), m.size()), 1);
    }
};

}  // namespace

// An expired advice (kind 130) just goes in this build; the layout-L0503 module sets its record
// up for a retry. An expired offline transaction (kind 131) sets its record back for the offline
// sender in both builds and the request its terminal parked is refused.
TEST_F(L0502Timeouts, ExpiredAdviceJustGoesAndAnOfflineTransactionAnswersItsParkedRequest)
{
    struct Case {
        bool l0502;
        uint8_t kind;
        uint8_t stateAfter;
        size_t replies;
    } cases[] = {
        {true, kLogCodeCardDeclinedAdvice, kLogStateOfflineSent, 0},
        {false, kLogCodeCardDeclinedAdvice, kLogStateOfflineToSend, 0},
        {true, kLogCodeOfflineApproved, kLogStateOfflineToSend, 1},
        {false, kLogCodeOfflineApproved, kLogStateOfflineToSend, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.l0502 ? "L0502 " : "L0503 ") + std::to_string(c.kind));
        ResetModuleForTest(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        std::memcpy(Module().currentDate, "03/05/24", 9);
        logtest::Rec r;
        r.code = c.kind;
        // The record starts as sent, so a state of "to send" afterwards can come only from the
        // expiry, and an unchanged state shows that the expiry left the record alone.
        r.state = kLogStateOfflineSent;
        const std::string nsu = Insert(r);
        logtest::g_replies.clear();
        Enter(c.kind, nsu);
        Park();
        ScanTimeoutTable(NowSeconds() + 60);
        EXPECT_EQ(Timeouts().count, 0);
        EXPECT_EQ(ReadBack(nsu).main.state, c.stateAfter);
        ASSERT_EQ(logtest::g_replies.size(), c.replies);
        if (c.replies) {
            EXPECT_EQ(logtest::g_replies[0][2], 255);
        }
        // The advice cases leave their parked request unanswered. It is removed here so that it
        // cannot add a reply to the next case's count.
        ClearWaitTables();
    }
}

namespace {

class L0502Offline : public L0502Config {
protected:
    void TearDown() override
    {
        FreeOfflineList(&list_);
        L0502Config::TearDown();
    }
    PendingOfflineList* list_ = nullptr;
};

}  // namespace

TEST_F(L0502Offline, NodeSizeOfEachBuild)
{
    list_ = static_cast<PendingOfflineList*>(NV_MemMallocZero(sizeof(PendingOfflineList)));
    ASSERT_NE(list_, nullptr);
    list_->noReload = 1;
    // One byte longer than the largest entry data, so that a length just past the limit still has
    // real bytes behind it.
    std::vector<uint8_t> data(kOfflineEntryDataMax + 1, 0x5A);
    struct Case {
        bool l0502;
        size_t length;
        bool appended;
    } cases[] = {{true, 3539, true}, {true, 3540, false}, {false, 4548, true}, {false, 4549, false}};
    for (const Case& c : cases) {
        ResetModuleForTest(c.l0502 ? CorvanetL0502Traits() : CorvanetL0503Traits());
        // The list is shared by all four cases and keeps growing, so the count is compared with
        // its value before this append, not with a fixed number.
        const uint16_t before = list_->count;
        PendingOfflineEntry* e = AppendOfflineEntry(c.length, list_, "000001", data.data());
        EXPECT_EQ(e != nullptr, c.appended) << c.length;
        EXPECT_EQ(list_->count, before + (c.appended ? 1 : 0)) << c.length;
        if (e) {
            EXPECT_EQ(e->length, c.length);
            // Checks the last byte, index 3538 for a length of 3539, to show that the data was
            // copied to its very end.
            EXPECT_EQ(e->data[c.length - 1], 0x5A);
        }
    }
}

// The send count of an entry handed out again: a third hand-out reports 3 whatever else was
// handed out in between.
TEST_F(L0502Offline, ThirdHandOutReportsThree)
{
    list_ = static_cast<PendingOfflineList*>(NV_MemMallocZero(sizeof(PendingOfflineList)));
    ASSERT_NE(list_, nullptr);
    list_->noReload = 1;
    const uint8_t data[4] = {1, 2, 3, 4};
    PendingOfflineEntry* a = AppendOfflineEntry(sizeof data, list_, "000001", data);
    PendingOfflineEntry* b = AppendOfflineEntry(sizeof data, list_, "000002", data);
    ASSERT_TRUE(a && b);
    for (int round = 1; round <= 3; ++round) {
        // An entry that was handed out is held and is not offered again. Clearing the mark by hand
        // lets the next round take both entries again, in the order they were appended, without
        // sending anything.
        a->held = 0;
        b->held = 0;
        PendingOfflineEntry* first = nullptr;
        PendingOfflineEntry* second = nullptr;
        ASSERT_EQ(TakeNextOfflineEntry(list_, "EMP00001", &first), 1);
        ASSERT_EQ(TakeNextOfflineEntry(list_, "EMP00001", &second), 1);
        EXPECT_EQ(first, a);
        EXPECT_EQ(second, b);
        EXPECT_EQ(first->sendCount, round);
        // Both entries are held by now, so a third take in the same round finds nothing.
        EXPECT_EQ(TakeNextOfflineEntry(list_, "EMP00001", &first), 0) << "each once per load";
    }
    // The count belongs to the entry: the three hand-outs of b in between did not raise it.
    EXPECT_EQ(a->sendCount, 3);
    EXPECT_STREQ(a->nsu, "000001");
}

namespace {

struct MirrorCall {
    std::vector<int32_t> offsets, lengths;
};
// The mirror is a plain function with no context argument, so what it records has to go into a
// global.
std::vector<MirrorCall> g_mirrored;

int RecordMirror(int, int, int, const char*, const char*, const char*, const void*, int, const void*,
                 const int32_t* offsets, const int32_t* lengths, int count)
{
    // The offset and length arrays are copied, so the test can compare them after the call has
    // returned.
    MirrorCall call;
    for (int i = 0; i < count; ++i) {
        call.offsets.push_back(offsets[i]);
        call.lengths.push_back(lengths[i]);
    }
    g_mirrored.push_back(call);
    return 0;
}

class L0502Log : public logtest::LogFixture {};

}  // namespace

// A written record hands the mirror log the complement's bytes 0-81 only in this build.
TEST_F(L0502Log, WrittenRecordMirrorsComplementBytes0To81)
{
    // Offsets and lengths pair up by index. Layout L0503 therefore mirrors bytes 0 to 81 and also
    // 150 to 159, while layout L0502 mirrors the first area only.
    struct Case {
        const ModuleTraits& traits;
        std::vector<int32_t> offsets, lengths;
    } cases[] = {{CorvanetL0502Traits(), {0}, {82}}, {CorvanetL0503Traits(), {0, 150}, {82, 10}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traits.layout);
        // The log state is rebuilt for each case before the mirror is installed, so the single
        // call expected below comes from the insertion and uses this case's traits.
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(constants_);
        DefineLog(c.traits);
        g_mirrored.clear();
        SetTransactionLogMirror(RecordMirror);
        logtest::Rec r;
        r.code = 17;
        Insert(r);
        // Removed before the checks: a failing ASSERT returns from the test at once and would
        // leave RecordMirror installed for the tests that follow.
        SetTransactionLogMirror(nullptr);
        ASSERT_EQ(g_mirrored.size(), 1u);
        EXPECT_EQ(g_mirrored[0].offsets, c.offsets);
        EXPECT_EQ(g_mirrored[0].lengths, c.lengths);
    }
}
