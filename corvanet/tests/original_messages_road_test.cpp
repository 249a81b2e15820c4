// What the module builds from an original it made itself: real sales (swiped, typed, chip) go
// through the request road and the host's answer handling (credit_road_fixture.h), and the
// reversal (0420), the confirmation (0202), the cancellation (0400) and the receipts built from
// their logged records are checked field by field against values worked out by hand from the
// request the test sent: amount 123,45, card 4111111111111111 expiring 12/29, terminal
// TERM0001, merchant code 123456789012345, the clock at 10:00:00 local time today. Each case
// runs in the layout-L0503 and the layout-L0502 program.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "credit_road_fixture.h"

namespace {

const char kMerchant[] = "123456789012345";
const char kAmount12[] = "000000012345";

std::string LogText(const char* field, size_t width)
{
    char out[64];
    LogTextOf(field, width, out);
    return out;
}
#define LOGTEXT_OF(field) LogText(field, sizeof(field))

std::string Field(const hostsim::IsoMessage& m, int bit)
{
    const auto it = m.fields.find(bit);
    return it == m.fields.end() ? std::string("(absent)") : it->second;
}

const char* EntryName(CreditRoad::Entry e)
{
    switch (e) {
    case CreditRoad::Entry::kSwiped: return "swiped";
    case CreditRoad::Entry::kTyped: return "typed";
    case CreditRoad::Entry::kChip: return "chip";
    }
    return "?";
}

// The entry mode the terminal's request asks for: a swiped card "021", a typed one "011", a chip
// read (item 3 "03") "051".
struct EntryCase {
    CreditRoad::Entry entry;
    const char* entryMode;
};
const EntryCase kEntries[] = {
    {CreditRoad::Entry::kSwiped, "021"},
    {CreditRoad::Entry::kTyped, "011"},
    {CreditRoad::Entry::kChip, "051"},
};

// Both programs build the same messages; only field 123 names the layout.
class OriginalMessages : public ReversalRoad, public ::testing::WithParamInterface<bool> {
protected:
    const ModuleTraits& Traits() const override { return GetParam() ? CorvanetL0502Traits() : CorvanetL0503Traits(); }
    static const char* LayoutName() { return GetParam() ? "L0502NV" : "L0503NV"; }
    // MMDDhhmmss of the test clock in UTC, and MMDD of the local day.
    static std::string UtcNow()
    {
        const time_t t = time_t(g_clock);
        struct tm u;
        gmtime_r(&t, &u);
        char out[64];
        std::snprintf(out, sizeof out, "%02d%02d%02d%02d%02d", u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
        return out;
    }
    static std::string LocalMmdd()
    {
        const time_t t = time_t(g_clock);
        struct tm l;
        localtime_r(&t, &l);
        char out[64];
        std::snprintf(out, sizeof out, "%02d%02d", l.tm_mon + 1, l.tm_mday);
        return out;
    }
    // Field 90 naming the sale: its MTI, NSU, MMDD and time (10:00:00 on the test clock), the
    // acquirer's code "411111" padded to 11 digits, and 11 zeros.
    static std::string OriginalData(const RealSale& sale)
    {
        return "0200" + sale.nsu + sale.mmdd + "100000" + "41111100000" + "00000000000";
    }
    // The fields a reversal or a cancellation carries over from the sale it names: no card (2, 35),
    // the sale's amount, time, day, expiry (typed and chip), entry mode, acquirer, terminal,
    // merchant, currency, field 61 and field 90.
    static void ExpectTheSalesFields(const hostsim::IsoMessage& m, const EntryCase& c, const RealSale& sale)
    {
        EXPECT_EQ(Field(m, 2), "(absent)");
        EXPECT_EQ(Field(m, 4), kAmount12);
        EXPECT_EQ(Field(m, 12), "100000");
        EXPECT_EQ(Field(m, 13), LocalMmdd());
        EXPECT_EQ(Field(m, 14), c.entry == Entry::kSwiped ? "(absent)" : kSaleExpiry);
        EXPECT_EQ(Field(m, 22), c.entryMode);
        EXPECT_EQ(Field(m, 32), "411111");
        EXPECT_EQ(Field(m, 35), "(absent)");
        EXPECT_EQ(Field(m, 41), "TERM0001");
        EXPECT_EQ(Field(m, 42), kMerchant);
        EXPECT_EQ(Field(m, 49), "076");
        EXPECT_EQ(Field(m, 61), "00000000008");
        EXPECT_EQ(Field(m, 90), OriginalData(sale));
    }
};

// The 0200 of each entry carries the card as the terminal gave it, and the log keeps it masked
// with the amount, the expiry (from the track, or as typed) and the entry mode.
TEST_P(OriginalMessages, TheSaleAsSentAndAsLogged)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale sale;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kApproved, &sale));
        const hostsim::IsoMessage& m = sale.request;
        EXPECT_EQ(m.mti, "0200");
        EXPECT_EQ(Field(m, 3), "003000");
        EXPECT_EQ(Field(m, 4), kAmount12);
        EXPECT_EQ(Field(m, 11), sale.nsu);
        EXPECT_EQ(Field(m, 12), "100000");
        EXPECT_EQ(Field(m, 13), LocalMmdd());
        EXPECT_EQ(Field(m, 22), c.entryMode);
        EXPECT_EQ(Field(m, 32), "411111");
        EXPECT_EQ(Field(m, 41), "TERM0001");
        EXPECT_EQ(Field(m, 42), kMerchant);
        EXPECT_EQ(Field(m, 49), "076");
        if (c.entry == Entry::kTyped) {
            EXPECT_EQ(Field(m, 2), kSaleCard);
            EXPECT_EQ(Field(m, 14), kSaleExpiry);
            EXPECT_EQ(Field(m, 35), "(absent)");
        } else {
            EXPECT_EQ(Field(m, 2), "(absent)");
            EXPECT_EQ(Field(m, 35), kTrack);
        }
        if (c.entry == Entry::kChip) {
            EXPECT_EQ(Field(m, 14), kSaleExpiry);  // read from the track after '='
            EXPECT_NE(Field(m, 55).find("9F26081122334455667788"), std::string::npos);
        }
        if (c.entry == Entry::kSwiped) {
            EXPECT_EQ(Field(m, 14), "(absent)");
        }

        const TransactionLogRecord& r = sale.record;
        EXPECT_EQ(r.state, kLogStateAnswered);
        EXPECT_EQ(LOGTEXT_OF(r.cardNumber), "411111******1111");
        EXPECT_EQ(LOGTEXT_OF(r.amount), "12345");  // as the terminal gave it
        EXPECT_EQ(std::string(r.processingCode, 6), "003000");
        EXPECT_EQ(std::string(r.entryMode, 3), c.entryMode);
        EXPECT_EQ(std::string(r.firstSix, 6), "411111");
        EXPECT_EQ(std::string(r.nsu, 6), sale.nsu);
        EXPECT_EQ(std::string(r.date, 4), LocalMmdd());
        EXPECT_EQ(std::string(r.time, 6), "100000");
        EXPECT_EQ(std::string(r.responseCode, 2), "00");
        EXPECT_EQ(LOGTEXT_OF(r.hostNsu), Field(sale.answer, 127));
    }
}

// A declined sale is logged finished with the host's code; an unanswered one stays sent, its
// exchange in the timeout table.
TEST_P(OriginalMessages, DeclinedAndUnansweredSalesAsLogged)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale declined;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kDeclined, &declined));
        EXPECT_EQ(declined.record.state, kLogStateFinished);
        EXPECT_EQ(std::string(declined.record.responseCode, 2), "51");
        EXPECT_EQ(declined.reply[2], 51);

        const int before = Timeouts().count;
        RealSale silent;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kUnanswered, &silent));
        EXPECT_EQ(silent.record.state, kLogStateSent);
        EXPECT_EQ(Timeouts().count, before + 1);
        EXPECT_TRUE(silent.reply.empty());
        // Its time-out frees the terminal for the next case.
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 3600);
    }
}

// The terminal does not confirm an approved sale: the 0420 names it by its 0200 (field 90: MTI,
// NSU, date, time, the card's six digits as acquirer) and repeats what that 0200 sent.
TEST_P(OriginalMessages, The0420OfANotConfirmedSale)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale sale;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kApproved, &sale));
        Send(Confirmation(129, sale.mmdd, sale.nsu));
        ASSERT_EQ(Count("0420"), 1u);
        const SentFrame f = *Frame("0420");
        const hostsim::IsoMessage m = Parsed(f);
        const std::string reversalNsu = f.routing.substr(2);
        EXPECT_NE(reversalNsu, sale.nsu);
        EXPECT_EQ(Field(m, 3), "003000");
        EXPECT_EQ(Field(m, 7), UtcNow());
        EXPECT_EQ(Field(m, 11), reversalNsu);
        EXPECT_EQ(Field(m, 39), "87");
        ExpectTheSalesFields(m, c, sale);
        EXPECT_EQ(Field(m, 123), LayoutName());

        // The reversal record: the sale's record with the reversal's own keys.
        const TransactionLogRecord r = Record(reversalNsu, LocalMmdd());
        EXPECT_EQ(r.code, kLogCodeReversal);
        EXPECT_EQ(r.originalCode, sale.record.code);
        EXPECT_EQ(std::string(r.originalMti, 4), "0200");
        EXPECT_EQ(LOGTEXT_OF(r.authorisation), sale.nsu);
        EXPECT_EQ(LOGTEXT_OF(r.cardNumber), "411111******1111");
        EXPECT_EQ(LOGTEXT_OF(r.amount), "12345");  // as the terminal gave it
        InitReversalRetryTable();
    }
}

// The unanswered sale is reversed when its exchange times out.
TEST_P(OriginalMessages, The0420OfASaleTheHostNeverAnswered)
{
    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kUnanswered, &sale));
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds() + 3600);
    }
    ASSERT_EQ(Count("0420"), 1u);
    const SentFrame first = *Frame("0420");
    const hostsim::IsoMessage m = Parsed(first);
    EXPECT_EQ(Field(m, 3), "003000");
    EXPECT_EQ(Field(m, 4), kAmount12);
    EXPECT_EQ(Field(m, 22), "021");
    EXPECT_EQ(Field(m, 39), "87");
    EXPECT_EQ(Field(m, 90), OriginalData(sale));

    // The 0420 is not answered either: its exchange times out (the reversal record failed) and
    // the next send of the same reversal says so with "86", naming the same sale.
    g_clock += 31;
    {
        ModuleMutexHold hold;
        ScanTimeoutTable(NowSeconds());
    }
    EXPECT_EQ(Count("0420"), 1u) << "a timed-out reversal is not sent again at once";
    EXPECT_EQ(Record(first.routing.substr(2), LocalMmdd()).state, kLogStateFailed);
    g_clock += 600;
    Pass();
    ASSERT_EQ(Count("0420"), 2u);
    const SentFrame again = *Frame("0420");
    EXPECT_EQ(again.routing, first.routing);
    const hostsim::IsoMessage m2 = Parsed(again);
    EXPECT_EQ(Field(m2, 11), first.routing.substr(2));
    EXPECT_EQ(Field(m2, 39), "86");
    EXPECT_EQ(Field(m2, 4), kAmount12);
    EXPECT_EQ(Field(m2, 90), Field(m, 90));
}

// A swiped pre-authorisation (code 18, operation '0') goes as an 0100 with the amount and the
// track the terminal gave, and is answered to the terminal under its request's code; its capture
// goes as an 0220 and is answered under the capture's code.
TEST_P(OriginalMessages, APreAuthorisationAsSent)
{
    int32_t index = -1;
    ASSERT_TRUE(FindEstablishment("EMP00001", &index));
    Establishments().entries[index].tables.terminal[50] = '1';  // pre-authorisations allowed
    Send(Request(1, 18, {"0", kTrack, "", "10000", "", "REF123"}));
    const SentFrame* f = Frame("0100");
    ASSERT_NE(f, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    const std::string nsu = f->routing.substr(2);
    const hostsim::IsoMessage m = Parsed(*f);
    EXPECT_EQ(Field(m, 2), "(absent)");
    EXPECT_EQ(Field(m, 3), "003000");
    EXPECT_EQ(Field(m, 4), "000000010000");
    EXPECT_EQ(Field(m, 11), nsu);
    EXPECT_EQ(Field(m, 12), "100000");
    EXPECT_EQ(Field(m, 13), LocalMmdd());
    EXPECT_EQ(Field(m, 22), "021");
    EXPECT_EQ(Field(m, 32), "411111");
    EXPECT_EQ(Field(m, 35), kTrack);
    EXPECT_EQ(Field(m, 41), "TERM0001");
    EXPECT_EQ(Field(m, 42), kMerchant);
    g_sent.clear();
    Answer(*f, "0100 approve set=38:654321");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
    EXPECT_EQ(g_sent[0][3], 18);
    const TransactionLogRecord r = Record(nsu, LocalMmdd());
    EXPECT_EQ(LOGTEXT_OF(r.authorisation), "654321");
    EXPECT_EQ(LOGTEXT_OF(r.hostNsu), Field(lastAnswer_, 127));

    // Its capture (operation '3', one instalment) is an 0220 of the same card and amount.
    Send(Confirmation(128, LocalMmdd(), nsu));
    g_frames.clear();
    g_sent.clear();
    Send(Request(1, 18, {"3", kTrack, "", "10000", "", "", "", "REF123", "", "", "01"}));
    const SentFrame* capture = Frame("0220");
    ASSERT_NE(capture, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    const std::string captureNsu = capture->routing.substr(2);
    EXPECT_NE(captureNsu, nsu);
    const hostsim::IsoMessage c = Parsed(*capture);
    EXPECT_EQ(Field(c, 2), "(absent)");
    EXPECT_EQ(Field(c, 3), "003000");
    EXPECT_EQ(Field(c, 4), "000000010000");
    EXPECT_EQ(Field(c, 11), captureNsu);
    EXPECT_EQ(Field(c, 22), "021");
    EXPECT_EQ(Field(c, 32), "411111");
    EXPECT_EQ(Field(c, 35), kTrack);
    EXPECT_EQ(Field(c, 41), "TERM0001");
    EXPECT_EQ(Field(c, 42), kMerchant);
    EXPECT_EQ(Field(c, 61), "00000000008");
    g_sent.clear();
    Answer(*capture, "0220 approve");
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
    EXPECT_EQ(g_sent[0][3], 25);
    const TransactionLogRecord captured = Record(captureNsu, LocalMmdd());
    EXPECT_EQ(captured.code, 25);
    EXPECT_EQ(LOGTEXT_OF(captured.cardNumber), "411111******1111");
    EXPECT_EQ(LOGTEXT_OF(captured.amount), "10000");
}

// The confirmation of an approved sale: the 0202 names the sale by its NSU and date and carries
// the host's NSU from the answer.
TEST_P(OriginalMessages, The0202OfAConfirmedSale)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale sale;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kApproved, &sale));
        ASSERT_NE(Field(sale.answer, 127), "(absent)");
        Send(Confirmation(128, sale.mmdd, sale.nsu));
        ASSERT_EQ(Count("0202"), 1u);
        const hostsim::IsoMessage m = Parsed(*Frame("0202"));
        EXPECT_EQ(Field(m, 3), "003000");
        EXPECT_EQ(Field(m, 4), kAmount12);
        EXPECT_EQ(Field(m, 7), UtcNow());
        EXPECT_EQ(Field(m, 11), sale.nsu);
        EXPECT_EQ(Field(m, 15), sale.mmdd);
        EXPECT_EQ(Field(m, 22), c.entryMode);
        EXPECT_EQ(Field(m, 32), "411111");
        EXPECT_EQ(Field(m, 39), "00");
        EXPECT_EQ(Field(m, 41), "TERM0001");
        EXPECT_EQ(Field(m, 42), kMerchant);
        EXPECT_EQ(Field(m, 49), "076");
        EXPECT_EQ(Field(m, 62), "(absent)");
        EXPECT_EQ(Field(m, 123), "(absent)");
        EXPECT_EQ(Field(m, 127), Field(sale.answer, 127));
    }
}

// The cancellation of an approved and confirmed sale, by its card, amount and the host's
// document: the 0400 names the sale in field 90 and repeats its entry mode and expiry.
TEST_P(OriginalMessages, The0400OfACancelledSale)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale sale;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kApproved, &sale));
        Send(Confirmation(128, sale.mmdd, sale.nsu));
        g_frames.clear();
        g_sent.clear();
        const std::string document = Field(sale.answer, 127);
        if (c.entry == Entry::kTyped)
            Send(Request(1, 55, {kSaleCard, "12345", document, ""}));
        else
            Send(Request(1, 54, {kTrack, "12345", document, ""}));
        const SentFrame* f = Frame("0400");
        ASSERT_NE(f, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
        const hostsim::IsoMessage m = Parsed(*f);
        const std::string cancellationNsu = f->routing.substr(2);
        EXPECT_NE(cancellationNsu, sale.nsu);
        EXPECT_EQ(Field(m, 3), "200030");
        EXPECT_EQ(Field(m, 11), cancellationNsu);
        EXPECT_EQ(Field(m, 39), "00");
        ExpectTheSalesFields(m, c, sale);
        const TransactionLogRecord r = Record(cancellationNsu, LocalMmdd());
        EXPECT_EQ(LOGTEXT_OF(r.referenceNsu), sale.nsu);
        // The typed cancellation keeps the card it was given.
        if (c.entry == Entry::kTyped) {
            EXPECT_EQ(LOGTEXT_OF(r.cardNumber), "411111******1111");
        }
        // The host's approval frees the terminal for the next case; the cancellation's receipt
        // names the amount, the institution and the sale's day and time, as field 90 gave them,
        // and never the card in the clear.
        g_sent.clear();
        Answer(*Frame("0400"), "0400 approve");
        ASSERT_EQ(g_sent.size(), 1u);
        std::string receipt;
        for (const Item& i : Items(g_sent[0]))
            if (i.tag == 'I') receipt += i.data + "\n";
        EXPECT_NE(receipt.find("CANCELAMENTO COMPRA- CARTAO DE CREDITO"), std::string::npos) << receipt;
        EXPECT_NE(receipt.find("VALOR: 123,45"), std::string::npos) << receipt;
        EXPECT_EQ(receipt.find(kSaleCard), std::string::npos) << receipt;
        EXPECT_NE(receipt.find("INST.:411111"), std::string::npos) << receipt;
        EXPECT_NE(receipt.find("DATA CANCEL:" + sale.mmdd.substr(2, 2) + "/" + sale.mmdd.substr(0, 2) +
                               " HORA CANCEL:10:00:00"),
                  std::string::npos)
            << receipt;
    }
}

// A sale is cancelled by one cancellation at a time. While the cancellation of one terminal waits
// for the host, another terminal's cancellation of the same sale is refused before the host, as
// one of a sale already cancelled; once the host approves the first, the sale is cancelled by it
// and no further cancellation is taken; the first's non-confirmation gives the sale back, and it
// can be cancelled again.
TEST_P(OriginalMessages, ASaleIsCancelledByOneCancellationAtATime)
{
    RealSale sale;
    ASSERT_TRUE(MakeSale(Entry::kSwiped, Outcome::kApproved, &sale));
    Send(Confirmation(128, sale.mmdd, sale.nsu));
    const std::string document = Field(sale.answer, 127);
    const auto cancellation = [&](const char* terminal) {
        return Request(1, 54, {kTrack, "12345", document, ""}, terminal);
    };
    const auto refused = [&](const char* terminal) {
        g_sent.clear();
        const size_t sent = Count("0400");
        Send(cancellation(terminal));
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0][2], 255);
        EXPECT_EQ(ItemText(g_sent[0], 'D').substr(0, 21), "Cancelamento invalido");
        EXPECT_EQ(ItemText(g_sent[0], 'H').substr(0, 2), "S2");
        EXPECT_EQ(Count("0400"), sent) << "nothing went to the host";
    };
    g_frames.clear();
    g_sent.clear();
    Send(cancellation("TERM0002"));
    const SentFrame* f = Frame("0400");
    ASSERT_NE(f, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    const SentFrame first = *f;
    const std::string firstNsu = first.routing.substr(2);
    EXPECT_TRUE(g_sent.empty());

    // The second, while the first waits for the host.
    ASSERT_NO_FATAL_FAILURE(refused("TERM0003"));
    EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished);

    // The first approved: the sale is cancelled by it; a third is refused.
    g_sent.clear();
    uint32_t reference = 500;  // the cancellation's own host reference, not the sale's
    Answer(first, "0400 approve", &reference);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0][2], 0);
    TransactionLogRecord r = Record(sale.nsu, sale.mmdd);
    EXPECT_EQ(r.state, kLogStateCancelled);
    EXPECT_EQ(LOGTEXT_OF(r.referenceNsu), firstNsu);
    ASSERT_NO_FATAL_FAILURE(refused("TERM0003"));

    // Not confirmed by its terminal: reversed, the sale given back, cancellable again.
    g_frames.clear();
    Send(Confirmation(129, sale.mmdd, firstNsu, "TERM0002"));
    EXPECT_EQ(Count("0420"), 1u);
    EXPECT_EQ(Record(sale.nsu, sale.mmdd).state, kLogStateFinished);
    g_sent.clear();
    Send(cancellation("TERM0003"));
    ASSERT_NE(Frame("0400"), nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
    EXPECT_TRUE(g_sent.empty());
}

// The receipts of an approved sale show the card masked (first six and last four) and the
// amount the terminal asked for; a declined sale's reply has no receipt.
TEST_P(OriginalMessages, TheReceiptsCardLineAndAmount)
{
    for (const EntryCase& c : kEntries) {
        SCOPED_TRACE(EntryName(c.entry));
        RealSale sale;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kApproved, &sale));
        std::string receipt;
        for (const Item& i : Items(sale.reply))
            if (i.tag == 'I') receipt += i.data + "\n";
        EXPECT_NE(receipt.find("411111******1111"), std::string::npos) << receipt;
        EXPECT_EQ(receipt.find("4111111111111111"), std::string::npos) << receipt;
        EXPECT_NE(receipt.find("123,45"), std::string::npos) << receipt;

        RealSale declined;
        ASSERT_TRUE(MakeSale(c.entry, Outcome::kDeclined, &declined));
        EXPECT_EQ(ItemText(declined.reply, 'I'), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, OriginalMessages, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "L0502" : "L0503"; });

}  // namespace
