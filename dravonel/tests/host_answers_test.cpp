// Host answers of the bank module: a sale goes out through the real request road, its answer is
// built by the host simulator's codec (or broken on purpose) and handed to trata_msg_host; the
// tests look at the terminal's reply, the log record, the time-out table, the host messages and
// the audit copies.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "final_handlers.h"
#include "crash_point.h"
#include "crash_points.h"
#include "owed_journal.h"
#include "bank_link_fixture.h"
#include "bank_sale_maker.h"
#include "reply_items.h"
#include "block8_table.h"
#include "exchange_expiry.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "leresp.h"
#include "host_sim.h"
#include "trn_requests.h"
#include "trn_test_support.h"
#include "tvodravo.h"
#include "reversal_sequence.h"
#include "undo.h"

namespace {

using banktest::SentHostMessages;
using banktest::SentReplies;

std::string Track(const char* card) { return std::string(card) + "=29121010000"; }

// While it lives, the places of the log a record was read from (its main record and complement,
// in whatever day file and through whatever descriptor) cannot be read: a record the log no longer
// gives, the others still read. The places are learnt from one read of the record.
class RecordReadFault {
public:
    explicit RecordReadFault(const std::function<void()>& readRecord) : pread_(nv_sys.pread)
    {
        Saved() = pread_;
        Places().clear();
        nv_sys.pread = Learn;
        readRecord();
        nv_sys.pread = Refuse;
    }
    ~RecordReadFault() { nv_sys.pread = pread_; }
    RecordReadFault(const RecordReadFault&) = delete;
    RecordReadFault& operator=(const RecordReadFault&) = delete;

private:
    using Place = std::pair<std::string, off_t>;
    static std::vector<Place>& Places()
    {
        static std::vector<Place> places;
        return places;
    }
    static decltype(nv_sys.pread)& Saved()
    {
        static decltype(nv_sys.pread) saved = nullptr;
        return saved;
    }
    static std::string PathOf(int fd)
    {
        char link[64], path[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, path, sizeof path - 1);
        return n > 0 ? std::string(path, size_t(n)) : std::string();
    }
    static ssize_t Learn(int fd, void* buffer, size_t n, off_t offset)
    {
        if (banktest::IsLogFile(fd)) Places().push_back({PathOf(fd), offset});
        return Saved()(fd, buffer, n, offset);
    }
    static ssize_t Refuse(int fd, void* buffer, size_t n, off_t offset)
    {
        if (banktest::IsLogFile(fd) &&
            std::find(Places().begin(), Places().end(), Place{PathOf(fd), offset}) != Places().end())
            return banktest::RefusedLogRead(fd, buffer, n, offset);
        return Saved()(fd, buffer, n, offset);
    }
    decltype(nv_sys.pread) pread_;
};

struct Item {
    char tag;
    std::string data;
};

struct Reply {
    uint8_t result = 0;
    uint8_t code = 0;
    std::string terminal;
    size_t length = 0;
    std::vector<Item> items;
    const Item* Find(char tag) const
    {
        for (const Item& i : items)
            if (i.tag == tag) return &i;
        return nullptr;
    }
    // The items' tags in order, a run of receipt items ('I' lines, '/' copy separators) as one 'R'.
    std::string Tags() const
    {
        std::string out;
        for (const Item& i : items) {
            const char t = i.tag == 'I' || i.tag == '/' ? 'R' : i.tag;
            if (t != 'R' || out.empty() || out.back() != 'R') out += t;
        }
        return out;
    }
    std::vector<const Item*> All(char tag) const
    {
        std::vector<const Item*> out;
        for (const Item& i : items)
            if (i.tag == tag) out.push_back(&i);
        return out;
    }
};

Reply ParseReply(const std::vector<uint8_t>& r)
{
    Reply out;
    out.length = r.size();
    out.result = r[2];
    out.code = r[3];
    out.terminal.assign(reinterpret_cast<const char*>(&r[4]), 8);
    const size_t variable = size_t(r[28]) | size_t(r[29]) << 8;
    EXPECT_EQ(variable + 30, r.size());
    for (size_t at = 30; at < r.size();) {
        size_t n = r[at];
        if (n == 1 && at + 3 < r.size() && r[at + 1] == 'X') {
            const size_t total = size_t(r[at + 2]) | size_t(r[at + 3]) << 8;
            out.items.push_back({char(r[at + 4]), std::string(r.begin() + long(at + 5), r.begin() + long(at + 4 + total))});
            at += 4 + total;
            continue;
        }
        if (n == 0 || at + 1 + n > r.size()) {
            ADD_FAILURE() << "bad item at " << at;
            break;
        }
        out.items.push_back({char(r[at + 1]), std::string(r.begin() + long(at + 2), r.begin() + long(at + 1 + n))});
        at += 1 + n;
    }
    return out;
}

// The terminal is told its transaction was undone, and one reversal, whose MTI begins with
// mtiStart, goes to the host.
void ExpectUndoneAndReversed(const std::string& mtiStart)
{
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.result, 0xFF);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].data, "Trn. desfeita");
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, mtiStart.size()), mtiStart);
}

class HostAnswers : public trntest::TrnTree {
protected:
    void SetUp() override
    {
        TrnTree::SetUp();
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        SentReplies().clear();
        SentHostMessages().clear();
        // 40 receipt columns.
        std::memcpy(Company().cnf + 18, "00005000", 8);
    }
    void TearDown() override
    {
        if (field64Installed_) Block8InstallTable(nullptr);
        banktest::HostLinkRefuses() = false;
        SetBankLinkOps(nullptr);
        TrnTree::TearDown();
    }
    CompanyTableEntry& Company() { return Bank().companies[0]; }

    // The field-64 key a cancellation's request needs (its table is taken out at the end).
    void InstallField64Key()
    {
        static uint8_t table[256];
        for (int i = 0; i < 256; ++i) table[i] = uint8_t((i * 167 + 13) & 0xff);
        Block8InstallTable(table);
        std::memcpy(Bank().field64KeyPrefix, "ABCDEFG", 8);
        field64Installed_ = true;
    }
    bool field64Installed_ = false;
    // A made sale of TERM0001, its exchanges forgotten: the original of the cancellations below.
    banktest::MadeSale SaleToCancel(banktest::SaleEnd end)
    {
        banktest::MadeSale sale;
        [&] { ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, end, &sale)); }();
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        SentReplies().clear();
        return sale;
    }
    // The fields of a cancellation of the sale: by reference (58) or with the card (54).
    static std::vector<std::string> CancellationFields(const banktest::MadeSale& sale, uint8_t code)
    {
        if (code == 58) return {sale.mmdd + sale.nsu + "21", "000000002000", sale.nsu};
        return {Track(trntest::kCredit), "000000002000", sale.nsu};
    }
    // Two passes of the main loop once the log reads again, the reversals owed due at each.
    static void MainLoopPasses()
    {
        for (int pass = 0; pass < 2; ++pass) {
            MakeOwedReversalsDueForTest();
            fwtest::FdCapture quiet(1);
            main_loop_pass();
        }
    }
    // The 0420s sent so far for the transaction of the NSU.
    static size_t ReversalsOf(const std::string& nsu)
    {
        size_t n = 0;
        for (const auto& m : SentHostMessages()) n += m.message.substr(0, 4) == "0420" && m.routing == "00" + nsu;
        return n;
    }

    // A cancellation request of the terminal is refused "Cancelamento invalido" and nothing goes to
    // the host.
    void ExpectCancellationRefused(const std::vector<std::string>& fields, uint8_t code, const char* terminal)
    {
        std::vector<uint8_t> request = banktest::Request(fields, 1, code);
        std::memcpy(&request[kReqTerminalId], terminal, 8);
        SetRequest(request);
        clear_request_work_areas();
        {
            fwtest::FdCapture quiet(1);
            handle_trn_pdv();
        }
        EXPECT_TRUE(SentHostMessages().empty()) << "a cancellation reached the host";
        ASSERT_EQ(SentReplies().size(), 1u);
        const Reply r = ParseReply(SentReplies()[0]);
        EXPECT_EQ(r.result, 0xFF);
        ASSERT_NE(r.Find('D'), nullptr);
        EXPECT_EQ(r.Find('D')->data, "Cancelamento invalido");
        SentReplies().clear();
    }

    // A request of the code goes to the host; returns the request as the host reads it.
    hostsim::IsoMessage Sale(uint8_t code = 48, const std::vector<std::string>& fields = {},
                             const char* terminal = "TERM0001", uint8_t keyByte = 0)
    {
        std::vector<std::string> f = fields;
        if (f.empty()) f = {"000000002000", Track(trntest::kCredit)};
        std::vector<uint8_t> request = banktest::Request(f, 1, code);
        std::memcpy(&request[kReqTerminalId], terminal, 8);
        if (keyByte) request[kReqKeyByte] = keyByte;
        SetRequest(request);
        clear_request_work_areas();
        {
            fwtest::FdCapture quiet(1);
            handle_trn_pdv();
        }
        hostsim::IsoMessage m;
        EXPECT_FALSE(SentHostMessages().empty());
        if (SentHostMessages().empty()) return m;
        const std::string& wire = SentHostMessages().back().message;
        std::string why;
        EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &m, &why,
                                      hostsim::Layout::Bank))
            << why;
        SentHostMessages().clear();
        return m;
    }
    // The answer the simulator gives to the request under the rule.
    static std::string AnswerTo(const hostsim::IsoMessage& request, const std::string& rule)
    {
        return banktest::HostAnswerTo(request, rule);
    }
    // Hands the answer to the parser; returns what it printed.
    static std::string Deliver(const std::string& wire)
    {
        fwtest::FdCapture out(1);
        trata_msg_host(reinterpret_cast<const uint8_t*>(wire.data()), uint16_t(wire.size()));
        return out.Finish();
    }
    // The logged records of the request in hand's NSU.
    bool ReadLogged(const std::string& nsu, uint8_t* main, uint8_t* complement)
    {
        char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
        return read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd) == 0;
    }
    // The logged state of today's transaction of the NSU (0 when it cannot be read).
    uint8_t StateOf(const std::string& nsu)
    {
        LogRecordPair r;
        const uint8_t state = ReadLogged(nsu, r.main, r.complement) ? r.main[kLogState] : 0;
        return state;
    }
    // What a row left sent, answered or owed goes before the next row.
    static void NextRow()
    {
        SentHostMessages().clear();
        SentReplies().clear();
        ClearPendingReversalsForTest();
    }
    static std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }
    // The host's probe (MTI mti) about today's transaction of the NSU at the establishment.
    hostsim::IsoMessage Probe(const std::string& nsu, const std::string& establishment, const std::string& mti,
                              std::string* wire)
    {
        static uint32_t trace = 0;
        hostsim::ProbeTarget target;
        target.establishment = establishment;
        target.nsu = nsu;
        target.mmdd = {today_[2], today_[3], today_[0], today_[1]};
        hostsim::Answer probe = hostsim::BuildProbe(target, &trace);
        probe.message.mti = mti;
        std::string why;
        EXPECT_TRUE(hostsim::BuildIso(probe.message, wire, &why, hostsim::Layout::Bank)) << why;
        return probe.message;
    }
    // The bit 39 of the module's answer to the host's probe about today's transaction of the NSU
    // (empty when nothing was sent).
    std::string ProbeAnswerCode(const std::string& nsu)
    {
        SentHostMessages().clear();
        std::string wire;
        Probe(nsu, "000001234567890", "0600", &wire);
        Deliver(wire);
        if (SentHostMessages().size() != 1u) return "";
        hostsim::IsoMessage answer;
        std::string why;
        const std::string& m = SentHostMessages()[0].message;
        if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(m.data()), m.size(), &answer, &why,
                               hostsim::Layout::Bank))
            return "";
        SentHostMessages().clear();
        return answer.fields.count(39) ? answer.fields.at(39) : "";
    }
};

// ----- approved and declined sales ---------------------------------------------------------------

TEST_F(HostAnswers, ApprovedCreditSaleAnswersTheTerminalAndWaitsForItsConfirmation)
{
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    ASSERT_EQ(PendingExchanges().count, 1);
    Deliver(AnswerTo(request, "approve unset=62"));

    EXPECT_EQ(PendingExchanges().count, 0);
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.code, 48);
    EXPECT_EQ(r.terminal, "TERM0001");
    ASSERT_GE(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].tag, 'D');
    EXPECT_EQ(r.items[0].data, "Transacao OK    ");
    const Item* h = r.Find('H');
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->data.size(), 85u);
    EXPECT_EQ(h->data.substr(0, 2), "00");
    EXPECT_EQ(h->data.substr(2, 4), request.fields.at(13));
    EXPECT_EQ(h->data.substr(6, 6), request.fields.at(12));
    EXPECT_EQ(h->data.substr(12, 9), "000000123");
    EXPECT_EQ(h->data.substr(21, 15), "000001234567890");
    EXPECT_EQ(h->data.substr(36, 6), "A00123");
    EXPECT_EQ(h->data.substr(42, 19), std::string(19, '0'));
    EXPECT_EQ(h->data.substr(77, 6), nsu);
    EXPECT_EQ(h->data.substr(83, 2), "21");
    const Item* z = r.Find('Z');
    ASSERT_NE(z, nullptr);
    const std::string mmdd = {today_[2], today_[3], today_[0], today_[1]};
    EXPECT_EQ(z->data, mmdd + nsu + "21");
    // Items in their order: D, the receipt, H, Z (no U, Q or chip block for this company and card).
    EXPECT_EQ(r.Tags(), "DRHZ");

    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnApproved);
    EXPECT_EQ(Text(main + kLogResponseCode, 2), "00");
    EXPECT_EQ(Text(main + kLogBrandNsu, 6), "A00123");
    EXPECT_EQ(Text(main + kLogAuthorisation, 9), "000A00123");
    EXPECT_EQ(Text(complement + kCompHostReference, 11), "00000000123");
    EXPECT_EQ(Text(main + kLogHostNsu, 9), "000000123");
}

// The record the terminal's reply is about, as the log holds it when the reply leaves.
std::string g_replyNsu, g_replyMmdd;
int g_stateAtReply = -1;

void CaptureReplyAndLoggedState(void* reply, uint16_t length)
{
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    g_stateAtReply =
        read_log_record("EMP00001", main, complement, g_replyNsu.c_str(), g_replyMmdd.c_str()) == 0 ? main[kLogState] : -1;
    banktest::CaptureReply(reply, length);
}

// The outcome is in the log before the terminal hears of it: an approval that the terminal holds
// is never a record still "sent", which a start-up would take for unanswered and reverse.
TEST_F(HostAnswers, TheOutcomeIsLoggedBeforeTheTerminalHearsIt)
{
    static const BankLinkOps kStateCapture = {CaptureReplyAndLoggedState, banktest::CaptureHost};
    const struct {
        const char* rule;
        int state;
    } cases[] = {{"approve unset=62", kTrnApproved}, {"decline 51", kTrnFinished}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        ResetTimeoutTableForTest();
        SentReplies().clear();
        const hostsim::IsoMessage request = Sale();
        g_replyNsu = request.fields.at(11);
        g_replyMmdd = {today_[2], today_[3], today_[0], today_[1]};
        g_stateAtReply = -1;
        SetBankLinkOps(&kStateCapture);
        Deliver(AnswerTo(request, c.rule));
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        ASSERT_EQ(SentReplies().size(), 1u);
        EXPECT_EQ(g_stateAtReply, c.state);
    }
}

TEST_F(HostAnswers, DeclinedSaleIsFinishedAndASecondAnswerChangesNothing)
{
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    Deliver(AnswerTo(request, "decline 51"));
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.result, 51);
    EXPECT_EQ(r.items[0].data, "51 Excede Limite");
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnFinished);

    Deliver(AnswerTo(request, "approve"));
    EXPECT_EQ(SentReplies().size(), 1u);
    uint8_t again[kBankMainRecordSize], againComplement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, again, againComplement));
    EXPECT_EQ(std::memcmp(main, again, sizeof main), 0);
    EXPECT_EQ(std::memcmp(complement, againComplement, sizeof complement), 0);
}

// A decline whose record cannot be read when it comes is known without it: the exchange ends (no
// time-out will take the sale for one the host may have approved, and reverse it), the terminal
// hears "Servico indisp." at once, and the refusal is written once the log reads.
TEST_F(HostAnswers, ADeclineWhoseRecordCannotBeReadIsWrittenOnceTheLogReadsAndNeverReversed)
{
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    {
        banktest::LogFault fault(banktest::LogFault::Reads);
        Deliver(AnswerTo(request, "decline 51"));
        BankMutexHold hold;
        write_kept_outcomes();  // the log still does not read: kept
    }
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.result, kReplyUnavailable);
    EXPECT_EQ(r.items[0].data, "Servico indisp.");
    EXPECT_EQ(PendingExchanges().count, 0u) << "the exchange ended with its answer";
    EXPECT_EQ(KeptOutcomeCount(), 1);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnSent);

    {
        BankMutexHold hold;
        write_kept_outcomes();
    }
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnFinished);
    EXPECT_EQ(Text(main + kLogResponseCode, 2), "51");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(complement + kCompCard), kLogCardWidth),
              std::string(kLogCardWidth, '\0'))
        << "settled: the card copy goes";
    EXPECT_EQ(KeptOutcomeCount(), 0);
    EXPECT_TRUE(SentHostMessages().empty()) << "nothing goes to the host, no 0420 above all";
}

TEST_F(HostAnswers, ResponseCodesAndTheirTexts)
{
    // The company's own text wins over the built-in one.
    MessageEntry own = {};
    std::memcpy(own.code, "05", 2);
    std::memset(own.text, ' ', sizeof own.text);
    std::memcpy(own.text, "Nao autorizada", 14);
    Company().tables.messages = &own;
    Company().tables.message_count = 1;
    struct Case {
        std::string field39;
        uint8_t result;
        const char* code;
        const char* text;
    } cases[] = {
        {"51", 51, "51", "51 Excede Limite"},
        {"N7", 0xFF, "N7", "N7 Ligue cartao "},
        {" 5", 0xFF, "FF", "FF erro indef.  "},
        {"5 ", 0xFF, "FF", "FF erro indef.  "},
        {"97", 97, "97", "97"},
        {"05", 5, "05", "Nao autorizada"},
    };
    for (const Case& c : cases) {
        SentReplies().clear();
        const hostsim::IsoMessage request = Sale();
        Deliver(AnswerTo(request, "decline 51 set=39:" + std::string(c.field39 == " 5" ? "%205" : c.field39 == "5 " ? "5%20" : c.field39)));
        ASSERT_EQ(SentReplies().size(), 1u) << c.field39;
        const Reply r = ParseReply(SentReplies()[0]);
        EXPECT_EQ(r.result, c.result) << c.field39;
        EXPECT_EQ(r.items[0].data, c.text) << c.field39;
        EXPECT_EQ(r.Find('H')->data.substr(0, 2), c.field39) << "the block carries field 39 as received";
        EXPECT_EQ(Text(Bank().answerLog.main + kLogResponseCode, 2), c.code) << c.field39;
    }
    Company().tables.messages = nullptr;
    Company().tables.message_count = 0;
}

TEST_F(HostAnswers, HostReferenceIsRightAlignedInTheComplementAndTheShortNsu)
{
    struct Case {
        const char* field127;
        const char* complement;
        const char* shortNsu;
        const char* block;
    } cases[] = {
        {"123", "00000000123", "000000123", "000000123"},
        {"12345678901", "12345678901", "045678901", "345678901"},
    };
    for (const Case& c : cases) {
        SentReplies().clear();
        const hostsim::IsoMessage request = Sale();
        Deliver(AnswerTo(request, std::string("approve unset=62 set=127:") + c.field127));
        EXPECT_EQ(Text(Bank().answerLog.complement + kCompHostReference, 11), c.complement);
        EXPECT_EQ(Text(Bank().answerLog.main + kLogHostNsu, 9), c.shortNsu);
        ASSERT_EQ(SentReplies().size(), 1u);
        EXPECT_EQ(ParseReply(SentReplies()[0]).Find('H')->data.substr(12, 9), c.block);
    }
}

// ----- answers that are dropped ------------------------------------------------------------------

TEST_F(HostAnswers, MalformedAnswersAreDroppedAndTheirExchangeWaits)
{
    const hostsim::IsoMessage request = Sale();
    const std::string good = AnswerTo(request, "approve unset=62 set=44:ABC");
    // Field 44 follows field 42 (15 characters) in the answer: its length digits are found there.
    const size_t at44 = good.find("03ABC");
    ASSERT_NE(at44, std::string::npos);
    std::string longer = good, letters = good, bitmap = good, truncated = good.substr(0, good.size() - 2);
    longer.replace(at44, 5, "26" + std::string(26, 'x'));
    letters.replace(at44, 2, "2A");
    bitmap[10] = 'G';
    struct Case {
        const char* name;
        std::string wire;
        const char* dump;
        const char* audit = nullptr;  // what the audit trail tells of the answer
        bool readFails = false;       // the sale's record cannot be read
    } cases[] = {
        {"MTI 0200", "0200" + good.substr(4), "Erro Consistencia: COD.RESPOSTA INDEFINIDO\n30  32  30  30  \n"},
        {"field 44 of 26", longer, "Erro Consistencia: CAMPO INDEFINIDO\n"},
        {"length digits 2A", letters, "Erro Consistencia: TAMANHO ERRADO\n"},
        {"bitmap not hexadecimal", bitmap, "Erro Consistencia: TAMANHO ERRADO\n"},
        {"fields past the end", truncated, "Erro Consistencia: TAMANHO ERRADO\n"},
        {"MTI and half a bitmap", good.substr(0, 12), "Erro Consistencia: TAMANHO ERRADO\n"},
        {"secondary bitmap cut", good.substr(0, 30), "Erro Consistencia: TAMANHO ERRADO\n"},
        {"MTI 0410 for the 0200", "0410" + good.substr(4), "", "Resposta 0410 nao responde ao pedido 0200: descartada"},
        {"record not readable", good, "", "na leitura da LOG: resposta 0210 nao tratada (E:EMP00001 NSU:", true},
    };
    for (const Case& c : cases) {
        std::string printed;
        {
            std::unique_ptr<banktest::LogFault> fault;
            if (c.readFails) fault = std::make_unique<banktest::LogFault>(banktest::LogFault::Reads);
            printed = Deliver(c.wire);
        }
        EXPECT_NE(printed.find(c.dump), std::string::npos) << c.name << ": " << printed;
        if (c.audit) {
            bool audited = false;
            for (const std::string& text : Audited('\0')) audited = audited || text.find(c.audit) != std::string::npos;
            EXPECT_TRUE(audited) << c.name;
        }
        EXPECT_TRUE(SentReplies().empty()) << c.name;
        EXPECT_EQ(PendingExchanges().count, 1) << c.name;
    }
    // The exchange still takes its answer.
    Deliver(good);
    EXPECT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(PendingExchanges().count, 0);
}

TEST_F(HostAnswers, AnswerOfAnotherEstablishmentIsDropped)
{
    const hostsim::IsoMessage request = Sale();
    std::string wire = AnswerTo(request, "approve unset=62 set=42:000009999999999");
    Deliver(wire);
    EXPECT_TRUE(SentReplies().empty());
    EXPECT_EQ(PendingExchanges().count, 1);
}

TEST_F(HostAnswers, AuditCopyMasksTheCardNumberAndTheHostKey)
{
    const hostsim::IsoMessage request = Sale();
    Deliver(AnswerTo(request, "decline 05 set=2:5500001234567890004"));
    // A sign-on answer carries the host key in the first 32 characters of field 62.
    hostsim::IsoMessage signOn;
    signOn.mti = "0810";
    signOn.fields[11] = "000001";
    signOn.fields[39] = "00";
    signOn.fields[42] = "000001234567890";
    signOn.fields[62] = "K0K1K2K3K4K5K6K7K8K9KAKBKCKDKEKF0100";
    signOn.fields[70] = "001";
    std::string wire, why;
    ASSERT_TRUE(hostsim::BuildIso(signOn, &wire, &why, hostsim::Layout::Bank)) << why;
    Deliver(wire);
    const std::vector<std::string> audited = Audited('4');
    ASSERT_EQ(audited.size(), 2u);
    EXPECT_EQ(audited[0].find("1234567890004"), std::string::npos) << audited[0];
    EXPECT_NE(audited[0].find("550000*********0004"), std::string::npos) << audited[0];
    EXPECT_EQ(audited[1].find("K0K1"), std::string::npos) << audited[1];
    EXPECT_NE(audited[1].find(std::string(32, '*') + "0100"), std::string::npos) << audited[1];

    // Short card fields keep at most their first six characters readable.
    struct Case {
        const char* field2;
        const char* shown;  // the length digits and the field as audited
    } cases[] = {{"12345", "05*****"}, {"123456", "06******"}, {"12345678", "08123456**"},
                 {"12345678901", "11123456*8901"}};
    for (const Case& c : cases) {
        const hostsim::IsoMessage sale = Sale();
        Deliver(AnswerTo(sale, std::string("decline 05 set=2:") + c.field2));
        const std::vector<std::string> all = Audited('4');
        EXPECT_NE(all.back().find(std::string("0210")), std::string::npos);
        EXPECT_NE(all.back().find(c.shown), std::string::npos) << c.field2 << ": " << all.back();
    }
}

// ----- undo, reversals and probes ----------------------------------------------------------------

TEST_F(HostAnswers, ApprovalOfAnUndoneSaleIsReversedAndTheTerminalToldSo)
{
    // A swiped credit sale: its record keeps the track's card number, which the reversal carries.
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    PendingExchanges().entries[0].undoRequested = 1;
    Deliver(AnswerTo(request, "approve unset=62"));
    ExpectUndoneAndReversed("0420");
    const std::string card = std::string(trntest::kCredit) + "=";
    EXPECT_NE(SentHostMessages()[0].message.find(card), std::string::npos);
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    // The reversal waits for its own answer.
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);

    // Unanswered, it goes again at its time-out, still with the card number.
    SentHostMessages().clear();
    PendingExchanges().entries[0].expiry = 0;
    main_loop_pass();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_NE(SentHostMessages()[0].message.find(card), std::string::npos);
    EXPECT_TRUE(SentReplies().size() == 1u) << "no terminal waits for a reversal";
}

// An undone sale whose reversal cannot go when its approval arrives (the host link refuses it) is
// not settled with the approval standing: it is written cancelled with its card copy, the host's
// probe hears it reversed ("78"), the operator is told the reversal waits, and the main loop's paced
// sender sends it, with its card, once the link takes it again. A stop before its answer leaves it
// to the start-up.
TEST_F(HostAnswers, AnUndoneSaleWhoseReversalCannotGoWaitsCancelledWithItsCard)
{
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    const std::string mmdd = {today_[2], today_[3], today_[0], today_[1]};
    PendingExchanges().entries[0].undoRequested = 1;
    banktest::HostLinkRefuses() = true;
    Deliver(AnswerTo(request, "approve unset=62"));
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.result, 0xFF);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].data, "Trn. desfeita");
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(complement[kCompCardMarker], '*') << "the card copy is kept for the reversal";
    EXPECT_EQ(Text(main + kLogCard, 16), trntest::kCredit);
    const std::string waiting = "Desfazimento aguardando envio (E:EMP00001 PDV:TERM0001 NSU:" + nsu + ")";
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
    EXPECT_EQ(banktest::AuditRecordsHolding(waiting, constants_), 1u);
    EXPECT_EQ(PendingReversalCount(), 1);
    EXPECT_EQ(PendingExchanges().count, 0) << "nothing sent, nothing awaited";

    // Still refused: the main loop's pass keeps it listed, quietly.
    main_loop_pass();
    EXPECT_EQ(PendingReversalCount(), 1);
    EXPECT_EQ(banktest::OperatorMessagesHolding(waiting), 1u);
    banktest::HostLinkRefuses() = false;
    EXPECT_EQ(ProbeAnswerCode("000" + nsu), "78");
    // The link takes it again: at its next turn it goes, with its card, and leaves the list for
    // its own entry; the operator hears it went.
    main_loop_pass();
    EXPECT_TRUE(SentHostMessages().empty()) << "tried once per answer time-out";
    MakeOwedReversalsDueForTest();
    main_loop_pass();
    EXPECT_EQ(banktest::OperatorMessagesHolding("Desfazimento pendente enviado (E:EMP00001 PDV:TERM0001 NSU:" + nsu + ")"),
              1u);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_NE(SentHostMessages()[0].message.find(std::string(trntest::kCredit) + "="), std::string::npos);
    EXPECT_EQ(PendingReversalCount(), 0);
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);
    // A stop before its answer: the start-up owes it.
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(recover_log_record(main, complement, mmdd.c_str()), 0);
    EXPECT_EQ(PendingReversalCount(), 1);
}

TEST_F(HostAnswers, ReversalAnswerRemovesOnlyTheReversalAndOnlyByItsOriginal)
{
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    const std::string mmdd = {today_[2], today_[3], today_[0], today_[1]};
    ASSERT_EQ(send_reversal(nsu.c_str(), "EMP00001", mmdd.c_str()), 1);
    ASSERT_EQ(SentHostMessages().size(), 1u);
    hostsim::IsoMessage reversal;
    ASSERT_TRUE(banktest::ParseHostMessage(SentHostMessages()[0].message, &reversal));
    ASSERT_EQ(reversal.fields.at(90).substr(0, 10), "0200" + nsu);
    // The sale's exchange and the reversal's wait side by side.
    ASSERT_EQ(PendingExchanges().count, 2);

    // A late 0210 takes the sale's exchange, never the reversal's.
    Deliver(AnswerTo(request, "decline 05"));
    ASSERT_EQ(PendingExchanges().count, 1);
    EXPECT_EQ(PendingExchanges().entries[0].internalCode, kTimeoutReversal);

    // A 0430 whose field 90 names another original leaves it; the right one removes it.
    hostsim::IsoMessage other = reversal;
    other.fields[90] = "0200999999" + reversal.fields.at(90).substr(10);
    Deliver(AnswerTo(other, "approve"));
    EXPECT_EQ(PendingExchanges().count, 1);
    const size_t replies = SentReplies().size();
    Deliver(AnswerTo(reversal, "approve"));
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_EQ(SentReplies().size(), replies) << "a 0430 answers no terminal";
}

// A timed-out, cancelled or reversed sale (a time-out, a non-confirmation, a restart, a terminal's
// reversal) keeps its card number for its reversal, which may have to go again at its own time-out
// or after a restart; once the 0430 comes the transaction is settled and the number goes.
TEST_F(HostAnswers, ASaleAwaitingItsReversalKeepsItsCardUntilTheReversalIsAnswered)
{
    for (const uint8_t state : {kTrnTimedOut, kTrnCancelled, kTrnReversedOnRequest}) {
        SCOPED_TRACE(int(state));
        const hostsim::IsoMessage request = Sale();
        const std::string nsu = request.fields.at(11);
        const std::string mmdd = {today_[2], today_[3], today_[0], today_[1]};
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        // The swiped sale's record keeps the track's card number.
        const std::string card = trntest::kCredit;
        ASSERT_EQ(Text(main + kLogCard, card.size()), card);
        main[kLogState] = state;
        ASSERT_EQ(write_log_record("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);

        SentHostMessages().clear();
        for (int attempt = 0; attempt < 2; ++attempt) {
            ASSERT_EQ(send_reversal(nsu.c_str(), "EMP00001", mmdd.c_str()), 1) << attempt;
            ASSERT_EQ(SentHostMessages().size(), size_t(attempt + 1));
        }
        hostsim::IsoMessage reversal;
        ASSERT_TRUE(banktest::ParseHostMessage(SentHostMessages().back().message, &reversal));
        EXPECT_EQ(reversal.fields.at(35).substr(0, 16), card);

        Deliver(AnswerTo(reversal, "approve"));
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        EXPECT_EQ(main[kLogState], state);
        EXPECT_NE(Text(main + kLogCard, 16), card) << "the settled transaction reads masked";
        EXPECT_EQ(Text(main + kLogCard, 6), card.substr(0, 6));
        EXPECT_NE(complement[kCompCardMarker], '*') << "a start-up owes it no reversal";
        for (size_t i = 0; i < kLogCardWidth; ++i) EXPECT_EQ(complement[kCompCard + i], 0) << i;
        // The sale's own exchange goes too, for the next round.
        ResetTimeoutTableForTest();
    }
}

// A 0430 always settles its reversal, whether or not its entry still waits: after the entry
// expired and the copy sent again was refused, or after a restart (the time-out table empty, the
// reversal listed again by the recovery), the answer reads the record its fields name (the
// original's NSU and date in field 90, the establishment's company), drops its card copy and takes
// it off the pending list: no further 0420 goes.
TEST_F(HostAnswers, AReversalAnswerWithoutItsEntrySettlesTheSale)
{
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "after a refused copy");
        ClearPendingReversalsForTest();
        const hostsim::IsoMessage request = Sale();
        const std::string nsu = request.fields.at(11);
        const std::string mmdd = {today_[2], today_[3], today_[0], today_[1]};
        ResetTimeoutTableForTest();
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        main[kLogState] = kTrnTimedOut;
        ASSERT_EQ(write_log_record("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        ASSERT_EQ(send_reversal(nsu.c_str(), "EMP00001", mmdd.c_str()), 1);
        ASSERT_EQ(SentHostMessages().size(), 1u);
        hostsim::IsoMessage reversal;
        ASSERT_TRUE(banktest::ParseHostMessage(SentHostMessages()[0].message, &reversal));
        SentHostMessages().clear();
        if (restart) {
            ResetTimeoutTableForTest();
            ASSERT_TRUE(ReadLogged(nsu, main, complement));
            recover_log_record(main, complement, mmdd.c_str());
        } else {
            // Its entry expires and the copy sent again is refused: the entry goes, the reversal
            // stays owed.
            banktest::HostLinkRefuses() = true;
            PendingExchanges().entries[0].expiry = 0;
            main_loop_pass();
            banktest::HostLinkRefuses() = false;
        }
        ASSERT_EQ(PendingExchanges().count, 0);
        ASSERT_EQ(PendingReversalCount(), 1);

        // The first copy's answer comes now.
        Deliver(AnswerTo(reversal, "approve"));
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        EXPECT_EQ(main[kLogState], kTrnTimedOut);
        EXPECT_NE(complement[kCompCardMarker], '*') << "the card copy goes with the answer";
        EXPECT_EQ(PendingReversalCount(), 0);
        MakeOwedReversalsDueForTest();
        main_loop_pass();
        EXPECT_TRUE(SentHostMessages().empty()) << "no 0420 after its 0430";
        ClearPendingReversalsForTest();
        recover_log_record(main, complement, mmdd.c_str());
        EXPECT_EQ(PendingReversalCount(), 0) << "a restart owes nothing";
    }
}

// An approval that arrives for a sale its terminal undid, when the log cannot take the record's
// new state: the reversal is owed all the same, with that state still to write; once the log
// writes, the paced sender writes it and sends the 0420 with the card.
TEST_F(HostAnswers, AnUndoOnArrivalWhoseStateCannotBeWrittenStaysOwed)
{
    ClearPendingReversalsForTest();
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    PendingExchanges().entries[0].undoRequested = 1;
    banktest::HostLinkRefuses() = true;
    {
        banktest::LogFault fault(banktest::LogFault::Writes);
        Deliver(AnswerTo(request, "approve unset=62"));
    }
    banktest::HostLinkRefuses() = false;
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_EQ(ParseReply(SentReplies()[0]).items.at(0).data, "Trn. desfeita");
    EXPECT_TRUE(SentHostMessages().empty());
    ASSERT_EQ(PendingReversalCount(), 1);
    EXPECT_EQ(PendingReversalAt(0)->mark, kTrnCancelled);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnSent) << "the log took nothing";

    MakeOwedReversalsDueForTest();
    main_loop_pass();
    ASSERT_EQ(SentHostMessages().size(), 1u);
    EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0420");
    EXPECT_NE(SentHostMessages()[0].message.find(std::string(trntest::kCredit) + "="), std::string::npos);
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(complement[kCompCardMarker], '*');
}

TEST_F(HostAnswers, ApprovedCancellationMarksItsOriginal)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t((i * 167 + 13) & 0xff);
    Block8InstallTable(table);
    std::memcpy(Bank().field64KeyPrefix, "ABCDEFG", 8);
    struct Case {
        const char* rule;
        uint8_t result;
        uint8_t originalState;
    } cases[] = {{"decline 05", 0xFF, kTrnFinished}, {"approve unset=62", 0, kTrnOriginalOfCancellation}};
    for (const Case& c : cases) {
        // The original: a credit sale of 20.00 made and confirmed through the module's road.
        banktest::MadeSale sale;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale));
        SentHostMessages().clear();
        SentReplies().clear();
        const std::string& original = sale.nsu;
        const hostsim::IsoMessage request = Sale(54, {Track(trntest::kCredit), "000000002000", original});
        ASSERT_EQ(request.mti, "0400");
        const std::string nsu = request.fields.at(11);
        // The original's state as the reply leaves: the terminal may act on the cancellation at once.
        static banktest::MadeSale* original0410;
        static int stateAtReply;
        original0410 = &sale;
        stateAtReply = -1;
        static const BankLinkOps kReadingOriginal = {
            [](void* reply, uint16_t length) {
                uint8_t m[kBankMainRecordSize], k[kBankComplementSize];
                if (read_log_record("EMP00001", m, k, original0410->nsu.c_str(), original0410->mmdd.c_str()) == 0)
                    stateAtReply = m[kLogState];
                banktest::CaptureReply(reply, length);
            },
            banktest::CaptureHost};
        SetBankLinkOps(&kReadingOriginal);
        Deliver(AnswerTo(request, c.rule));
        static const BankLinkOps kCapture = {banktest::CaptureReply, banktest::CaptureHost};
        SetBankLinkOps(&kCapture);
        EXPECT_EQ(stateAtReply, c.originalState) << c.rule << ": the original as the reply left";
        ASSERT_EQ(SentReplies().size(), 1u) << c.rule;
        const Reply r = ParseReply(SentReplies()[0]);
        EXPECT_EQ(r.result, c.result) << c.rule;
        const std::string tags = r.Tags();
        EXPECT_TRUE(tags == "DH" || tags == "DRH") << c.rule << ": " << tags;
        // The block names the cancelled transaction.
        ASSERT_NE(r.Find('H'), nullptr);
        EXPECT_EQ(r.Find('H')->data.substr(42, 9), Text(Bank().answerLog.main + kLogOriginalNsu, 9)) << c.rule;
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        EXPECT_EQ(main[kLogState], kTrnFinished) << c.rule;
        ASSERT_TRUE(ReadLogged(original, main, complement));
        EXPECT_EQ(main[kLogState], c.originalState) << c.rule;
    }
    Block8InstallTable(nullptr);
}

// A sale is cancelled once: a cancellation of a sale cancelled already (its mark), or of one whose
// other cancellation still awaits the host's answer, is refused "Cancelamento invalido" and nothing
// goes to the host (a second approval would be a second refund). Rows: a confirmed sale and a sale
// still awaiting its confirmation, cancelled by code (54, another terminal) or by reference (58),
// the first cancellation approved or still awaited.
TEST_F(HostAnswers, ASaleCancelledOrBeingCancelledIsNotCancelledAgain)
{
    InstallField64Key();
    struct Case {
        const char* name;
        banktest::SaleEnd sale;
        uint8_t first;
        bool firstApproved;
        uint8_t second;
    } const cases[] = {
        {"confirmed sale, 54 approved, 54", banktest::SaleEnd::Confirmed, 54, true, 54},
        {"confirmed sale, 54 awaited, 54", banktest::SaleEnd::Confirmed, 54, false, 54},
        {"sale awaiting its 128, 58 approved, 58", banktest::SaleEnd::Approved, 58, true, 58},
        {"sale awaiting its 128, 58 approved, 54", banktest::SaleEnd::Approved, 58, true, 54},
        {"sale awaiting its 128, 58 awaited, 54", banktest::SaleEnd::Approved, 58, false, 54},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const banktest::MadeSale sale = SaleToCancel(c.sale);
        auto fields = [&](uint8_t code) { return CancellationFields(sale, code); };
        const hostsim::IsoMessage first = Sale(c.first, fields(c.first), "TERM0001");
        ASSERT_FALSE(first.mti.empty());
        if (c.firstApproved) Deliver(AnswerTo(first, "approve unset=62"));
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        const uint8_t saleState = main[kLogState];
        SentReplies().clear();
        SentHostMessages().clear();

        ExpectCancellationRefused(fields(c.second), c.second, c.second == 58 ? "TERM0001" : "TERM0002");
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        EXPECT_EQ(main[kLogState], saleState);
        EXPECT_EQ(saleState, c.firstApproved ? kTrnOriginalOfCancellation
                             : c.sale == banktest::SaleEnd::Confirmed ? kTrnFinished : kTrnApproved);
        SentReplies().clear();
    }
}

// An approved cancellation marks its sale cancelled (0x87). When the cancellation then ends
// reversed (its non-confirmation, its undo, its reversal on request, before or after a stop), the
// sale is given back: it ends as if the cancellation had never been approved. A sale that awaited its confirmation waits for it again, with the card copy
// its reversal or a new cancellation by reference needs: its 128 sends its 0202 and it is not
// reversed; a confirmed sale is confirmed again. A new cancellation of the sale is then sent and
// approved. The cancellation's reversal goes once.
TEST_F(HostAnswers, ACancellationThatEndsReversedGivesItsSaleBack)
{
    InstallField64Key();
    enum class End { NonConfirmation, ChipRefusal, Undo, PendingReversal, StopThenNonConfirmation };
    enum class Then { SaleConfirmed, NewCancellation };
    struct Case {
        const char* name;
        banktest::SaleEnd sale;
        uint8_t code;
        End end;
        Then then;
    } const cases[] = {
        {"58 not confirmed, then the sale's 128", banktest::SaleEnd::Approved, 58, End::NonConfirmation, Then::SaleConfirmed},
        {"58 not confirmed, the card refusing it at the end, then the sale's 128", banktest::SaleEnd::Approved, 58,
         End::ChipRefusal, Then::SaleConfirmed},
        {"58 undone, then the sale's 128", banktest::SaleEnd::Approved, 58, End::Undo, Then::SaleConfirmed},
        {"58 reversed on request, then the sale's 128", banktest::SaleEnd::Approved, 58, End::PendingReversal,
         Then::SaleConfirmed},
        {"58 approved, a stop, its 129, then the sale's 128", banktest::SaleEnd::Approved, 58,
         End::StopThenNonConfirmation, Then::SaleConfirmed},
        {"58 not confirmed, then a new 58", banktest::SaleEnd::Approved, 58, End::NonConfirmation, Then::NewCancellation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const banktest::MadeSale sale = SaleToCancel(c.sale);
        const std::vector<std::string> fields = CancellationFields(sale, c.code);
        const hostsim::IsoMessage cancellation = Sale(c.code, fields);
        const std::string nsu = cancellation.fields.at(11);
        Deliver(AnswerTo(cancellation, "approve unset=62"));
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        ASSERT_EQ(main[kLogState], kTrnOriginalOfCancellation);
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        const uint8_t key = main[kLogKeyByte];
        SentHostMessages().clear();
        SentReplies().clear();
        auto tell = [&](uint8_t type, const std::string& mmdd, const std::string& which, uint8_t code,
                        const char* more = nullptr) {
            std::vector<std::string> fields = {mmdd + which};
            if (more) fields.push_back(more);
            const std::vector<uint8_t> r = banktest::Request(fields, type, code);
            handle_pdv_message(r.data(), r.size());
        };
        auto restart = [&] {
            // A stop: nothing of the run in memory but what the journal keeps; the start-up's scan
            // and the pass that ends it.
            ResetTimeoutTableForTest();
            ClearPendingReversalsForTest();
            recover_transaction_log(Bank().requestLog.main, Bank().requestLog.complement);
            BankMutexHold hold;
            write_kept_outcomes();
        };
        switch (c.end) {
        case End::NonConfirmation: tell(kPdvNonConfirmation, sale.mmdd, nsu, c.code); break;
        case End::ChipRefusal: tell(kPdvNonConfirmation, sale.mmdd, nsu, c.code, "DPCHIP:05004x1x1"); break;
        case End::PendingReversal: tell(kPdvPendingReversal, sale.mmdd, nsu, c.code); break;
        case End::Undo: {
            std::vector<uint8_t> undo = banktest::Request({}, kPdvUndo, c.code);
            undo[kReqKeyByte] = uint8_t(key + 1);
            undo_thread(undo.data());
            break;
        }
        case End::StopThenNonConfirmation:
            restart();
            tell(kPdvNonConfirmation, sale.mmdd, nsu, c.code);
            break;
        }
        // (A restart sends again the reversals the earlier rows left unanswered: only this one's
        // are counted.)
        // The card's refusal goes to the host in the cancellation's 0202 in place of its reversal.
        const bool chip = c.end == End::ChipRefusal;
        EXPECT_EQ(ReversalsOf(nsu), chip ? 0u : 1u) << "the cancellation reversed once";
        if (chip) {
            ASSERT_EQ(SentHostMessages().size(), 1u);
            EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0202");
        }
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        const bool awaited = c.sale == banktest::SaleEnd::Approved;
        EXPECT_EQ(main[kLogState], awaited ? kTrnApproved : kTrnFinished) << "the sale given back";
        const bool copy = complement[kCompCardMarker] == '*' &&
                          std::any_of(complement + kCompCard, complement + kCompCard + kLogCardWidth,
                                      [](uint8_t b) { return b != 0; });
        EXPECT_EQ(copy, awaited) << "its card copy";
        EXPECT_EQ(KeptOutcomeCount(), 0);
        SentHostMessages().clear();
        SentReplies().clear();

        if (c.then == Then::SaleConfirmed) {
            tell(kPdvConfirmation, sale.mmdd, sale.nsu, 48);
            ASSERT_EQ(SentHostMessages().size(), 1u);
            EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "0202");
            ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
            EXPECT_EQ(main[kLogState], kTrnFinished);
        } else {
            const hostsim::IsoMessage again = Sale(c.code, fields);
            ASSERT_FALSE(again.mti.empty()) << "the new cancellation was not sent";
            Deliver(AnswerTo(again, "approve unset=62"));
            ASSERT_EQ(SentReplies().size(), 1u);
            EXPECT_EQ(ParseReply(SentReplies()[0]).result, 0);
            ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
            EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation);
        }
        SentHostMessages().clear();
        SentReplies().clear();
        ClearPendingReversalsForTest();
    }
}

// A cancellation by reference (58) approved marks its sale while the sale still awaits its own
// confirmation; the sale's 128 (or its resend, 134) then comes before the 58 ends. It is the
// sale's confirmation: its 0202 goes (once) and the sale stays marked. The 58 then ends reversed
// (the sale back confirmed, never reversed, its 128 not awaited again) or confirmed (the sale stays
// cancelled). Rows: each end, the sale's 128 whose rewrite the log does not take (kept, done at the
// next pass), and a 129 kept for a log that cannot be read before the sale's 128 comes.
TEST_F(HostAnswers, TheSalesConfirmationWhileItsCancellationAwaitsItsOwnConfirmsTheSale)
{
    InstallField64Key();
    enum class Then { NonConfirmation, Undo, Confirmation };
    struct Case {
        const char* name;
        Then then;
        bool saleRewriteFails;  // the sale's 128 meets a log that takes no write
        bool keptFirst;         // the 58's 129 comes first and is kept for a log that cannot be read
        uint8_t word = kPdvConfirmation;  // the sale's confirmation, or its resend (134)
    } const cases[] = {
        {"the sale's 128, then the 58's 129", Then::NonConfirmation, false, false},
        {"the sale's 134, then the 58's 129", Then::NonConfirmation, false, false, kPdvPendingResend},
        {"the sale's 134, then the 58's 128", Then::Confirmation, false, false, kPdvPendingResend},
        {"the sale's 128, then the 58's undo", Then::Undo, false, false},
        {"the sale's 128, then the 58's 128", Then::Confirmation, false, false},
        {"the sale's 128 not written, a pass, then the 58's 129", Then::NonConfirmation, true, false},
        {"the 58's 129 kept, the sale's 128, then a pass", Then::NonConfirmation, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
        const hostsim::IsoMessage cancellation = Sale(58, CancellationFields(sale, 58));
        const std::string nsu = cancellation.fields.at(11);
        Deliver(AnswerTo(cancellation, "approve unset=62"));
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        const uint8_t key = main[kLogKeyByte];
        SentHostMessages().clear();
        SentReplies().clear();
        std::vector<hostsim::IsoMessage> confirmations;
        auto sent = [&] {
            for (const auto& m : SentHostMessages()) {
                if (m.message.substr(0, 4) == "0420") continue;
                hostsim::IsoMessage iso;
                std::string why;
                ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(m.message.data()), m.message.size(), &iso,
                                              &why, hostsim::Layout::Bank))
                    << why;
                EXPECT_EQ(iso.mti, "0202");
                confirmations.push_back(iso);
            }
        };
        auto tell = [&](uint8_t type, const std::string& which, uint8_t code) {
            const std::vector<uint8_t> r = banktest::Request({sale.mmdd + which}, type, code);
            fwtest::FdCapture quiet(1);
            handle_pdv_message(r.data(), r.size());
        };
        if (c.keptFirst) {
            banktest::LogFault fault(banktest::LogFault::Reads);
            tell(kPdvNonConfirmation, nsu, 58);
        }
        if (c.saleRewriteFails) {
            banktest::LogFault fault(banktest::LogFault::Writes);
            tell(c.word, sale.nsu, 48);
            EXPECT_TRUE(SentHostMessages().empty()) << "a 0202 went before its record said so";
            EXPECT_EQ(KeptRequestCount(), 1);
        } else {
            tell(c.word, sale.nsu, 48);
        }
        if (c.saleRewriteFails || c.keptFirst) MainLoopPasses();
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        if (!c.keptFirst) {
            EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation) << "still marked";
            EXPECT_FALSE(card_copy_kept(complement)) << "confirmed: its card copy goes";
        }
        switch (c.then) {
        case Then::NonConfirmation:
            if (!c.keptFirst) tell(kPdvNonConfirmation, nsu, 58);
            break;
        case Then::Confirmation: tell(kPdvConfirmation, nsu, 58); break;
        case Then::Undo: {
            std::vector<uint8_t> undo = banktest::Request({}, kPdvUndo, 58);
            undo[kReqKeyByte] = uint8_t(key + 1);
            undo_thread(undo.data());
            break;
        }
        }
        MainLoopPasses();
        sent();
        size_t ofSale = 0, ofCancellation = 0;
        for (const hostsim::IsoMessage& m : confirmations) {
            EXPECT_EQ(m.fields.at(39), "00");
            EXPECT_EQ(m.fields.at(4), "000000002000");
            ofSale += m.fields.at(11) == sale.nsu;
            ofCancellation += m.fields.at(11) == nsu;
        }
        EXPECT_EQ(ofSale, 1u) << "the sale's 0202, once";
        EXPECT_EQ(ReversalsOf(sale.nsu), 0u) << "the sale is not reversed";
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        if (c.then == Then::Confirmation) {
            EXPECT_EQ(ofCancellation, 1u);
            EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation) << "cancelled by its confirmed cancellation";
        } else {
            EXPECT_EQ(ReversalsOf(nsu), 1u) << "the cancellation reversed once";
            EXPECT_EQ(main[kLogState], kTrnFinished) << "given back confirmed, its 128 not awaited again";
        }
        EXPECT_FALSE(card_copy_kept(complement));
        EXPECT_EQ(KeptOutcomeCount(), 0);
        EXPECT_EQ(KeptRequestCount(), 0);
        NextRow();
    }
}

// A cancellation left awaiting its answer with no exchange in memory (its time-out could not read
// its record, or a restart's scan could not reach it) does not stop a new cancellation of the same
// sale; the new one is approved and marks the sale. The start-up then finds the first unanswered:
// its approval was never kept, so it marked nothing, and the sale stays cancelled by the new one
// (giving it back would leave a refund standing beside a sale that reads uncancelled). The first
// is reversed once. Rows: a cancellation (54) of a confirmed sale, and one by reference (58) of a
// sale awaiting its confirmation.
TEST_F(HostAnswers, ACancellationFoundUnansweredAtStartUpGivesNothingBack)
{
    InstallField64Key();
    struct Case {
        banktest::SaleEnd sale;
        uint8_t code;
        uint8_t second;  // the new cancellation's state once approved
    } const cases[] = {
        {banktest::SaleEnd::Confirmed, 54, kTrnFinished},
        {banktest::SaleEnd::Approved, 58, kTrnApproved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.code));
        const banktest::MadeSale sale = SaleToCancel(c.sale);
        const std::vector<std::string> fields = CancellationFields(sale, c.code);
        const std::string first = Sale(c.code, fields).fields.at(11);
        ResetTimeoutTableForTest();
        const hostsim::IsoMessage again = Sale(c.code, fields);
        ASSERT_FALSE(again.mti.empty()) << "the new cancellation was not sent";
        const std::string second = again.fields.at(11);
        Deliver(AnswerTo(again, "approve unset=62"));
        ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
        SentHostMessages().clear();
        SentReplies().clear();

        ResetTimeoutTableForTest();
        ClearPendingReversalsForTest();
        recover_transaction_log(Bank().requestLog.main, Bank().requestLog.complement);
        {
            BankMutexHold hold;
            write_kept_outcomes();
        }
        MainLoopPasses();
        EXPECT_EQ(ReversalsOf(first), 1u) << "the unanswered cancellation reversed once";
        EXPECT_EQ(ReversalsOf(second), 0u);
        EXPECT_EQ(StateOf(first), kTrnCancelled);
        EXPECT_EQ(StateOf(second), c.second);
        EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the new cancellation's mark stands";
        EXPECT_EQ(KeptOutcomeCount(), 0);
        NextRow();
    }
}

// A give-back kept for the passes (the cancellation ended reversed, its original's search failing)
// refuses a new cancellation of the sale until it is done: the give-back undoes the mark of the
// cancellation it was kept for, and a new cancellation's mark in between would be undone in its
// place. Here the approved cancellation's original could be neither read nor searched at the
// answer (reversed as not completed, nothing marked) nor at its give-back; the log then serves
// again.
TEST_F(HostAnswers, AGiveBackKeptForThePassesRefusesANewCancellationUntilDone)
{
    InstallField64Key();
    const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Confirmed);
    const std::vector<std::string> fields = CancellationFields(sale, 54);
    const hostsim::IsoMessage cancellation = Sale(54, fields);
    {
        RecordReadFault unread([&] { StateOf(sale.nsu); });
        banktest::LogFault fault(banktest::LogFault::Opens);
        Deliver(AnswerTo(cancellation, "approve unset=62"));
    }
    ASSERT_EQ(KeptOutcomeCount(), 1) << "the give-back kept";
    SentHostMessages().clear();
    SentReplies().clear();

    ExpectCancellationRefused(fields, 54, "TERM0002");

    MainLoopPasses();
    EXPECT_EQ(KeptOutcomeCount(), 0);
    SentHostMessages().clear();
    const hostsim::IsoMessage again = Sale(54, fields, "TERM0002");
    ASSERT_FALSE(again.mti.empty()) << "the give-back done, the new cancellation goes";
    Deliver(AnswerTo(again, "approve unset=62"));
    MainLoopPasses();
    EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the new cancellation's mark stands";
    NextRow();
}

// A give-back whose search the log does not take (its day files cannot be opened anew) is kept,
// and the main loop's next pass that reads the log gives the sale back: no restart needed.
TEST_F(HostAnswers, AGiveBackTheLogDoesNotTakeIsDoneByTheNextPass)
{
    InstallField64Key();
    const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
    const hostsim::IsoMessage cancellation = Sale(58, CancellationFields(sale, 58));
    const std::string nsu = cancellation.fields.at(11);
    Deliver(AnswerTo(cancellation, "approve unset=62"));
    SentHostMessages().clear();
    {
        // The give-back reads the sale where the 58 names it, and searches the day when that read
        // fails: neither reads.
        banktest::LogFault fault(banktest::LogFault::RecordReads, sale.nsu.c_str());
        banktest::LogFault search(banktest::LogFault::Opens);
        const std::vector<uint8_t> r = banktest::Request({sale.mmdd + nsu}, kPdvNonConfirmation, 58);
        handle_pdv_message(r.data(), r.size());
    }
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation) << "the log failed: not given back yet";
    EXPECT_EQ(KeptOutcomeCount(), 1);
    {
        fwtest::FdCapture quiet(1);
        main_loop_pass();
    }
    ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnApproved);
    EXPECT_EQ(KeptOutcomeCount(), 0);
}

// An approved cancellation whose original the log does not let the answer mark (its search cannot
// open the day file, or no record can be written) is not told approved to the terminal
// ("Servico indisp."), so it does not stand at the host either: it is reversed as not completed,
// once, and its original is left as it was. Once the log takes them the passes finish what is
// owed; nothing stays awaiting an answer or a confirmation. Rows: a cancellation by reference (58,
// 0210) of a sale awaiting its confirmation, and a cancellation (54, 0410) of a confirmed sale.
TEST_F(HostAnswers, AnApprovedCancellationWhoseOriginalCannotBeMarkedIsReversedNotKept)
{
    InstallField64Key();
    struct Case {
        const char* name;
        banktest::SaleEnd sale;
        uint8_t code;
        banktest::LogFault::Kind fault;
    } const cases[] = {
        {"58, the original cannot be read", banktest::SaleEnd::Approved, 58, banktest::LogFault::Opens},
        {"58, the writes fail", banktest::SaleEnd::Approved, 58, banktest::LogFault::Writes},
        {"54, the original cannot be read", banktest::SaleEnd::Confirmed, 54, banktest::LogFault::Opens},
        {"54, the writes fail", banktest::SaleEnd::Confirmed, 54, banktest::LogFault::Writes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const banktest::MadeSale sale = SaleToCancel(c.sale);
        const std::vector<std::string> fields = CancellationFields(sale, c.code);
        const hostsim::IsoMessage cancellation = Sale(c.code, fields);
        const std::string nsu = cancellation.fields.at(11);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        const uint8_t saleState = main[kLogState];
        {
            // Opens: the original can be neither read where the request found it nor searched.
            std::unique_ptr<RecordReadFault> unread;
            if (c.fault == banktest::LogFault::Opens)
                unread = std::make_unique<RecordReadFault>([&] { ReadLogged(sale.nsu, main, complement); });
            banktest::LogFault fault(c.fault);
            Deliver(AnswerTo(cancellation, "approve unset=62"));
        }
        ASSERT_EQ(SentReplies().size(), 1u);
        const Reply r = ParseReply(SentReplies()[0]);
        ASSERT_NE(r.Find('D'), nullptr);
        EXPECT_EQ(r.Find('D')->data.substr(0, 15), "Servico indisp.");
        MainLoopPasses();
        EXPECT_EQ(ReversalsOf(nsu), 1u) << "the cancellation reversed once";
        EXPECT_EQ(StateOf(nsu), kTrnCancelled);
        EXPECT_EQ(StateOf(sale.nsu), saleState) << "the original left as it was";
        EXPECT_EQ(KeptOutcomeCount(), 0);
        NextRow();
    }
}

// The same after a stop that came between an approval's keeping and its reply: the terminal never
// heard of the cancellation, whose approval the journal kept. When the pass cannot mark its
// original either, the cancellation is reversed as not completed rather than kept for a later
// pass (which would write it approved after its terminal had given it up).
TEST_F(HostAnswers, AKeptApprovalWhoseOriginalCannotBeMarkedAtThePassIsReversed)
{
    InstallField64Key();
    const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
    const hostsim::IsoMessage cancellation = Sale(58, CancellationFields(sale, 58));
    const std::string nsu = cancellation.fields.at(11);
    ResetTimeoutTableForTest();
    char nsu9[10];
    std::snprintf(nsu9, sizeof nsu9, "%09d", std::atoi(sale.nsu.c_str()));
    const std::string ddmm = sale.mmdd.substr(2, 2) + sale.mmdd.substr(0, 2);
    keep_approved_cancellation("EMP00001", nsu.c_str(), sale.mmdd.c_str(), "TERM0001", kTrnApproved, nsu9, ddmm.c_str());
    {
        RecordReadFault unread([&] { StateOf(sale.nsu); });
        banktest::LogFault fault(banktest::LogFault::Opens);
        BankMutexHold hold;
        write_kept_outcomes();
    }
    MainLoopPasses();
    EXPECT_EQ(KeptOutcomeCount(), 0);
    EXPECT_EQ(ReversalsOf(nsu), 1u);
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnApproved) << "the original left awaiting its confirmation";
    EXPECT_TRUE(SentReplies().empty()) << "the terminal hears nothing more";
}

TEST_F(HostAnswers, ApprovedChequeQueryIsConfirmedAtOnceAndCarriesTheKItem)
{
    const std::string cmc7 = "001234567890123456789012345678";
    struct Case {
        const char* rule;
        uint8_t result;
        const char* tags;
        bool confirmed;
        std::string field2;  // in the 'K' item
    } cases[] = {
        {"approve set=2:0001000200000123454", 0, "DHKZ", true, "0001000200000123454"},
        {"approve", 0, "DHKZ", true, std::string(19, ' ')},
        {"approve set=2:12345", 0, "DHKZ", true, std::string(19, ' ')},
        {"decline 12", 12, "DHZ", false, ""},
    };
    for (const Case& c : cases) {
        SentReplies().clear();
        const hostsim::IsoMessage request = Sale(112, {"", "1", "10000", "2", "52998224725", "1", "", "10000", "1", cmc7});
        ASSERT_EQ(request.mti, "9000");
        // Meanwhile another terminal's non-confirmation of a fuel sale was handled: its values stay
        // in the request context, and none of them belongs in this confirmation.
        Bank().context.nonConfirmation = 1;
        std::memcpy(Bank().context.processingCode, "932000", 7);
        Deliver(AnswerTo(request, c.rule));
        ASSERT_EQ(SentReplies().size(), 1u) << c.rule;
        const Reply r = ParseReply(SentReplies()[0]);
        EXPECT_EQ(r.result, c.result) << c.rule;
        EXPECT_EQ(r.Tags(), c.tags) << c.rule;
        EXPECT_EQ(SentHostMessages().size(), c.confirmed ? 1u : 0u) << c.rule;
        if (c.confirmed) {
            EXPECT_EQ(SentHostMessages()[0].message.substr(0, 4), "9002");
            hostsim::IsoMessage confirmation;
            std::string why;
            const std::string& wire = SentHostMessages()[0].message;
            ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &confirmation,
                                          &why, hostsim::Layout::Bank))
                << why;
            EXPECT_EQ(confirmation.fields[39], "00") << c.rule;
            EXPECT_EQ(confirmation.fields.count(61), 1u) << c.rule;
            const Item* k = r.Find('K');
            ASSERT_NE(k, nullptr);
            ASSERT_EQ(k->data.size(), 31u);
            const std::string f7 = request.fields.at(7);
            EXPECT_EQ(k->data.substr(19, 6), f7.substr(2, 2) + "/" + f7.substr(0, 2) + " ");
            EXPECT_EQ(k->data.substr(25), Text(Bank().answerLog.main + kLogHostNsu + 3, 6));
            EXPECT_EQ(k->data.substr(0, 19), c.field2) << c.rule;
        }
        SentHostMessages().clear();
    }
}

TEST_F(HostAnswers, ProbesAreAnsweredOnlyAboutThisEstablishmentsLoggedTransactions)
{
    // The module registers its establishments at start-up.
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    Deliver(AnswerTo(request, "approve unset=62"));
    ASSERT_EQ(SentReplies().size(), 1u);
    struct Case {
        const char* name;
        std::string mti;
        std::string nsu;
        std::string establishment;
        const char* field39;  // of the 0610; null: nothing sent
        bool found;           // the probed record was read and its company made current
        bool readFails = false;  // the log holds the record and refuses its read
    } cases[] = {
        // Unread is not "not in the log": no answer (the host asks again), and the cause told.
        {"the approved sale, its read fails", "0600", "000" + nsu, "000001234567890", nullptr, false, true},
        {"the approved sale", "0600", "000" + nsu, "000001234567890", "77", true},
        {"not in the log", "0600", "000000077", "000001234567890", nullptr, false},
        {"another establishment", "0600", nsu, "000009999999999", nullptr, false},
        {"9600: no answer is built", "9600", nsu, "000001234567890", nullptr, true},
    };
    for (const Case& c : cases) {
        SentHostMessages().clear();
        std::string wire, why;
        const hostsim::IsoMessage probe = Probe(c.nsu, c.establishment, c.mti, &wire);
        const size_t exchanges = PendingExchanges().count;
        const char kUnread[] = "na leitura da LOG: consulta do host nao respondida (NSU:";
        const size_t unreadBefore = banktest::AuditRecordsHolding(kUnread + nsu, constants_);
        if (c.readFails) {
            banktest::LogFault fault(banktest::LogFault::Reads);
            Deliver(wire);
        } else {
            Deliver(wire);
        }
        EXPECT_EQ(banktest::AuditRecordsHolding(kUnread + nsu, constants_), unreadBefore + (c.readFails ? 1 : 0))
            << c.name;
        EXPECT_EQ(PendingExchanges().count, exchanges) << c.name;
        EXPECT_EQ(Bank().currentCompany != nullptr, c.found) << c.name;
        if (!c.found) {
            EXPECT_EQ(Bank().answerLog.main[kLogModuleId], 0) << c.name << ": no earlier record used";
        }
        if (!c.field39) {
            EXPECT_TRUE(SentHostMessages().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(SentHostMessages().size(), 1u) << c.name;
        const banktest::HostMessage& m = SentHostMessages()[0];
        EXPECT_EQ(m.kind, 1);
        EXPECT_EQ(m.routing, "TERM0001");
        hostsim::IsoMessage answer;
        ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(m.message.data()), m.message.size(), &answer,
                                      &why, hostsim::Layout::Bank))
            << why;
        EXPECT_EQ(answer.mti, "0610");
        EXPECT_EQ(answer.fields.at(39), c.field39);
        EXPECT_EQ(answer.fields.at(125), c.nsu);
        EXPECT_EQ(answer.fields.at(11), probe.fields.at(11));
        EXPECT_EQ(answer.fields.at(42), c.establishment);
    }
}

// ----- reply items -------------------------------------------------------------------------------

TEST_F(HostAnswers, CompanySwitchesAddTheirItemsInOrder)
{
    Company().sendJulianDate = 1;
    Company().infoCvmPdv = 1;
    Company().sendServiceU = 1;
    const hostsim::IsoMessage request = Sale(34, {"000000002000", "20261231", Track(trntest::kDebit), ""});
    ASSERT_EQ(request.mti, "0200");
    Deliver(AnswerTo(request, "approve unset=62 set=15:0312"));
    ASSERT_EQ(SentReplies().size(), 1u);
    const Reply r = ParseReply(SentReplies()[0]);
    EXPECT_EQ(r.Tags(), "DRUHZQQ");
    ASSERT_NE(r.Find('U'), nullptr);
    EXPECT_EQ(r.Find('U')->data, std::string("\x15\x00" "0312", 6));
    const std::vector<const Item*> q = r.All('Q');
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0]->data, "011" + Text(Bank().answerLog.complement + kCompHostReference, 11));
    EXPECT_EQ(q[1]->data.substr(0, 3), "029");
    EXPECT_NE(q[1]->data.find("4081:"), std::string::npos);
}

TEST_F(HostAnswers, CvmInformationTextCarriesTheNumberAlways)
{
    HostAnswerState& a = Bank().answer;
    struct Case {
        const char* chipCode;
        const char* cvm;
        uint32_t pin;
        const char* text;
    } cases[] = {
        {"", "", 0, "4081:0;"},
        {"051", "", 1, "4080:051;4081:1;"},
        {"", "1F0302", 0, "4081:0;4082:1F0302;"},
    };
    for (const Case& c : cases) {
        std::snprintf(a.chipRecordCode, sizeof a.chipRecordCode, "%s", c.chipCode);
        std::snprintf(a.cvmResults, sizeof a.cvmResults, "%s", c.cvm);
        a.pinPresent = c.pin;
        a.infoCvmPdv = 1;
        std::memset(Bank().reply, 0, 64);
        const uint16_t n = AppendReplyItemQ029(0);
        EXPECT_EQ(n, std::strlen(c.text) + 5) << c.text;
        EXPECT_EQ(Bank().reply[30], std::strlen(c.text) + 4) << c.text;
        EXPECT_EQ(Text(Bank().reply + 31, n - 1), std::string("Q029") + c.text);
    }
    a.infoCvmPdv = 0;
    EXPECT_EQ(AppendReplyItemQ029(7), 7);
}

TEST_F(HostAnswers, ReceiptItemsGoWholeWithinTheRoomLeft)
{
    std::vector<uint8_t> receipt;
    for (int i = 0; i < 3; ++i) {
        receipt.push_back(41);
        receipt.push_back('I');
        receipt.insert(receipt.end(), 40, uint8_t('a' + i));
    }
    const uint8_t longItem[] = {1, 'X', 3, 0, 'T', 'a', 'b'};
    receipt.insert(receipt.end(), longItem, longItem + sizeof longItem);
    struct Case {
        size_t room;
        uint16_t taken;
        bool cut;
    } cases[] = {{1000, 133, false}, {133, 133, false}, {132, 126, true}, {84, 84, true}, {41, 0, true}};
    for (const Case& c : cases)
        EXPECT_EQ(ReceiptBytesThatFit(receipt.data(), uint16_t(receipt.size()), c.room), c.taken) << c.room;
    size_t cuts = 0;
    for (const std::string& t : Audited('\0'))
        if (t.find("Comprovante cortado") != std::string::npos) ++cuts;
    EXPECT_EQ(cuts, 3u);
}

TEST_F(HostAnswers, OversizedReceiptKeepsTheReplyWithinItsLimit)
{
    // The sale's answer in hand, as the parser leaves it, with a receipt of 100 lines: more than a
    // reply holds.
    const hostsim::IsoMessage request = Sale();
    const std::string nsu = request.fields.at(11);
    BankModule& b = Bank();
    HostAnswerState& a = b.answer;
    ASSERT_TRUE(ReadLogged(nsu, b.answerLog.main, b.answerLog.complement));
    std::memcpy(b.answerLog.main + kLogResponseCode, "00", 2);
    std::memcpy(a.logDate, PendingExchanges().entries[0].logDate, 4);
    b.currentCompany = &Company();
    std::snprintf(a.text, sizeof a.text, "Transacao OK    ");
    a.textLength = 16;
    a.hostReceiptSupplied = 1;
    a.infoCvmPdv = 1;
    a.receiptLength = 0;
    for (int i = 0; i < 100; ++i) {
        a.receipt[a.receiptLength] = 41;
        a.receipt[a.receiptLength + 1] = 'I';
        std::memset(a.receipt + a.receiptLength + 2, 'a' + i % 26, 40);
        a.receiptLength = uint16_t(a.receiptLength + 42);
    }
    trata_resp_200();
    ASSERT_EQ(SentReplies().size(), 1u);
    EXPECT_LE(SentReplies()[0].size(), kBankReplyMax);
    EXPECT_GT(SentReplies()[0].size(), kBankReplyMax - 42) << "as many lines as fit";
    const Reply r = ParseReply(SentReplies()[0]);
    std::string tail;
    for (const Item& i : r.items)
        if (i.tag != 'I') tail += i.tag;
    EXPECT_EQ(tail, "DHZQ") << "the items after the receipt are all there";
    bool audited = false;
    for (const std::string& t : Audited('\0')) audited |= t.find("Comprovante cortado") != std::string::npos;
    EXPECT_TRUE(audited);
}

TEST_F(HostAnswers, HostReceiptIsTakenOnlyWhenItsFirstLineFits)
{
    struct Case {
        const char* field62;
        bool supplied;
    } cases[] = {
        {"F%20short%40second", true},
        {"FAAAAAAAAAABBBBBBBBBBCCCCCCCCCCDDDDDDDDDDE%40x", false},
    };
    for (const Case& c : cases) {
        const hostsim::IsoMessage request = Sale();
        Deliver(AnswerTo(request, std::string("approve set=62:") + c.field62));
        EXPECT_EQ(Bank().answer.hostReceiptSupplied != 0, c.supplied) << c.field62;
    }
}

TEST(ReceiptColumns, BitsNineToSixteenOfTheFlags)
{
    EXPECT_EQ(ReceiptColumns("00005000"), 40u);
    EXPECT_EQ(ReceiptColumns("00004C00"), 38u);
    EXPECT_EQ(ReceiptColumns("0A0B0C0D"), 134u);
    EXPECT_EQ(ReceiptColumns("0000500G"), 40u) << "a character that is no digit counts by its low bits";
}

}  // namespace

namespace {

TEST(HostAnswerFields, Field62ByItsFirstCharacterAndTheProcessingCode)
{
    struct Case {
        const char* processingCode;
        const char* field;
        const char* authorisation;  // record offset 106 afterwards ("" untouched)
        const char* text;           // the text the field went into ("" none)
        char span;                  // 'A', 'B' or 0
    } cases[] = {
        {"912000", "123456789ABC", "123456789", "123456789ABC", 0},
        {"932000", "12345", "12345", "12345", 0},
        {"903000", "987654321XYZ", "987654321", "987654321XYZ", 0},
        {"003800", "PARCELAS", "", "PARCELAS", 0},
        {"002800", "DATAS", "", "", 'A'},
        {"002890", "DATAS", "", "", 'A'},
        {"002899", "DATAS", "", "", 'B'},
        {"003000", "IGNORADO", "", "", 0},
        {"912000", "M12345678", "", "", 0},
        {"912000", " 12345678", "", "", 0},
    };
    for (const Case& c : cases) {
        ResetBankModuleForTest();
        BankModule& b = Bank();
        std::strcpy(reinterpret_cast<char*>(b.answerLog.main + kLogProcessingCode), c.processingCode);
        const size_t n = std::strlen(c.field);
        std::memcpy(b.answer.hostMsg, c.field, n);
        trata_bit62(b.answer.hostMsg, uint16_t(n));
        EXPECT_STREQ(reinterpret_cast<const char*>(b.answerLog.main + kLogAuthorisation), c.authorisation)
            << c.processingCode << " " << c.field;
        std::string text = b.answer.bit62Text;
        if (text.empty()) text = b.answer.bit62Text903;
        if (text.empty()) text = b.answer.bit62Text3800;
        EXPECT_EQ(text, c.text) << c.processingCode << " " << c.field;
        EXPECT_EQ(b.answer.bit62SpanA != nullptr, c.span == 'A') << c.processingCode;
        EXPECT_EQ(b.answer.bit62SpanB != nullptr, c.span == 'B') << c.processingCode;
        if (std::strlen(c.authorisation) == 9) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.answerLog.main + kLogBrandNsu)),
                      std::string(c.authorisation + 3, 6));
        }
    }
    ResetBankModuleForTest();
}

TEST(HostAnswerFields, Field15IsTheSettlementDateOnlyWithFourCharacters)
{
    struct Case {
        const char* field;
        const char* stored;
    } cases[] = {{"0312", "0312"}, {"031", ""}, {"03120", ""}};
    for (const Case& c : cases) {
        ResetBankModuleForTest();
        const size_t n = std::strlen(c.field);
        std::memcpy(Bank().answer.hostMsg, c.field, n);
        trata_bit15(Bank().answer.hostMsg, uint16_t(n));
        EXPECT_STREQ(reinterpret_cast<const char*>(Bank().answerLog.main + kLogSettlementDate), c.stored) << c.field;
    }
    ResetBankModuleForTest();
}

// ----- undo on arrival and the chip block ---------------------------------------------------------

TEST_F(HostAnswers, ApprovalOfAnUndoneCancellationIsReversedAndItsOriginalLeftAlone)
{
    uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = uint8_t((i * 167 + 13) & 0xff);
    Block8InstallTable(table);
    std::memcpy(Bank().field64KeyPrefix, "ABCDEFG", 8);
    // The original: a credit sale of 20.00 made and confirmed through the module's road.
    banktest::MadeSale sale;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Confirmed, &sale));
    SentHostMessages().clear();
    SentReplies().clear();
    const std::string& original = sale.nsu;
    uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
    ASSERT_TRUE(ReadLogged(original, main, complement));
    const uint8_t originalState = main[kLogState];
    EXPECT_EQ(originalState, kTrnFinished);
    const hostsim::IsoMessage request = Sale(54, {Track(trntest::kCredit), "000000002000", original});
    ASSERT_EQ(request.mti, "0400");
    const std::string nsu = request.fields.at(11);
    ASSERT_EQ(PendingExchanges().count, 1);
    PendingExchanges().entries[0].undoRequested = 1;
    Deliver(AnswerTo(request, "approve unset=62"));
    ExpectUndoneAndReversed("04");
    ASSERT_TRUE(ReadLogged(nsu, main, complement));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    // The undone cancellation cancels nothing.
    ASSERT_TRUE(ReadLogged(original, main, complement));
    EXPECT_EQ(main[kLogState], originalState);
    Block8InstallTable(nullptr);
}

TEST_F(HostAnswers, ChipBlockEndsTheReplyOfAChipSaleOrOfAnAnswerWithChipData)
{
    struct Case {
        const char* name;
        uint8_t chipFlag;
        const char* rule;
        const char* block;  // start of the R11 data; null: no chip block
    } cases[] = {
        {"chip sale, no field 55", 1, "approve unset=62", "110100000000"},
        {"field 55 of a stripe sale", 0, "approve unset=62 set=55:9F2701", "1100000069F2701000"},
        {"stripe sale, no field 55", 0, "approve unset=62", nullptr},
    };
    for (const Case& c : cases) {
        SentReplies().clear();
        const hostsim::IsoMessage request = Sale();
        const std::string nsu = request.fields.at(11);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement)) << c.name;
        main[kLogChipFlag] = c.chipFlag;
        char mmdd[5] = {today_[2], today_[3], today_[0], today_[1], 0};
        ASSERT_EQ(write_log_record("EMP00001", main, complement, nsu.c_str(), mmdd), 0) << c.name;
        Deliver(AnswerTo(request, c.rule));
        ASSERT_EQ(SentReplies().size(), 1u) << c.name;
        const Reply r = ParseReply(SentReplies()[0]);
        ASSERT_FALSE(r.items.empty()) << c.name;
        const Item& last = r.items.back();
        if (!c.block) {
            EXPECT_EQ(last.tag, 'Z') << c.name;
            continue;
        }
        ASSERT_EQ(last.tag, 'R') << c.name;
        EXPECT_EQ(last.data.substr(0, std::strlen(c.block)), c.block) << c.name;
    }
}

// The shared sale maker: a swiped and a chip credit sale, approved, declined or unanswered, logged
// as the module leaves them: the card number kept from the track or the chip (read back whole
// while a confirmation or a reversal may need it, masked once settled), the amount, the state and
// what the host gave; an unanswered sale's reversal carries the card and the sale's NSU and date.
// A chip sale of the acquirer's own BIN group "001" leaves field 35 out of its 0200, and the card
// number its track gave is still the record's and its reversal's.
TEST_F(HostAnswers, TheSaleMakerLogsWhatTheModuleComputes)
{
    struct Case {
        banktest::SaleCard card;
        banktest::SaleEnd end;
        uint8_t state;
        const char* cardRead;
        const char* response;
        const char* group = "010";  // the BIN group of the card's range
    } cases[] = {
        {banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, kTrnApproved, "5500000000000004", "00"},
        {banktest::SaleCard::Swiped, banktest::SaleEnd::Declined, kTrnFinished, "550000******0004", "51"},
        {banktest::SaleCard::Swiped, banktest::SaleEnd::Unanswered, kTrnTimedOut, "5500000000000004", nullptr},
        {banktest::SaleCard::Chip, banktest::SaleEnd::Approved, kTrnApproved, "5500000000000004", "00"},
        {banktest::SaleCard::Chip, banktest::SaleEnd::Declined, kTrnFinished, "550000******0004", "51"},
        {banktest::SaleCard::Chip, banktest::SaleEnd::Unanswered, kTrnTimedOut, "5500000000000004", nullptr},
        {banktest::SaleCard::Chip, banktest::SaleEnd::Unanswered, kTrnTimedOut, "5500000000000004", nullptr, "001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.card)) + "/" + std::to_string(int(c.end)) + "/" + c.group);
        SentHostMessages().clear();
        SentReplies().clear();
        ResetTimeoutTableForTest();
        std::memcpy(Company().tables.bins[0].brand, c.group, 3);
        banktest::MadeSale sale;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(c.card, c.end, &sale));
        std::memcpy(Company().tables.bins[0].brand, "010", 3);
        EXPECT_EQ(sale.request.fields.count(35), std::strcmp(c.group, "001") == 0 ? 0u : 1u);
        EXPECT_EQ(sale.main[kLogState], c.state);
        EXPECT_EQ(Text(sale.main + kLogCard, 16), c.cardRead);
        EXPECT_EQ(Text(sale.main + kLogAmount, 12), "000000002000");
        EXPECT_EQ(Text(sale.main + kLogNsu, 6), sale.nsu);
        EXPECT_EQ(sale.main[kLogChipFlag], c.card == banktest::SaleCard::Chip ? 1 : 0);
        if (c.response) {
            EXPECT_EQ(Text(sale.main + kLogResponseCode, 2), c.response);
        }
        if (c.end == banktest::SaleEnd::Approved) {
            EXPECT_EQ(Text(sale.main + kLogBrandNsu, 6), "A1B2C3");
        }
        if (c.end == banktest::SaleEnd::Unanswered) {
            ASSERT_EQ(SentHostMessages().size(), 2u);
            hostsim::IsoMessage reversal;
            ASSERT_TRUE(banktest::ParseHostMessage(SentHostMessages()[1].message, &reversal));
            EXPECT_EQ(reversal.mti, "0420");
            EXPECT_EQ(reversal.fields.at(35), "5500000000000004=" + std::string(20, '0'));
            EXPECT_EQ(reversal.fields.at(4), "000000002000");
            EXPECT_EQ(reversal.fields.at(90), "0200" + sale.nsu + sale.mmdd + std::string(28, '0'));
        } else {
            EXPECT_EQ(SentHostMessages().size(), 1u);
        }
    }
}

}  // namespace

// ----- a sale and its cancellation end together ---------------------------------------------------

namespace {

// The next run after a kill: what lived in memory is gone; the program's own start-up over the tree
// (the journal read back, the log recovered, the kept outcomes written, the owed reversals sent).
void RestartAfterKill()
{
    banktest::ForgetWhatTheRunHeld();
    fwtest::FdCapture quiet(1);
    resume_transactions(nullptr);
}

// The statement run in a child that dies (SIGKILL) at the crash point; the parent goes on with the
// tree the child left.
#define RUN_KILLED_AT(point, statement)                                                          \
    do {                                                                                         \
        GTEST_FLAG_SET(death_test_style, "fast");                                                \
        ASSERT_EQ(setenv(kCrashPointVariable, point, 1), 0);                                     \
        EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGKILL), "") << "not killed at " << point; \
        unsetenv(kCrashPointVariable);                                                           \
    } while (0)

// The host answers every 0420 sent so far (0430 "00").
void AnswerReversals()
{
    for (const auto& sent : std::vector<banktest::HostMessage>(SentHostMessages())) {
        if (sent.message.substr(0, 4) != "0420") continue;
        hostsim::IsoMessage m;
        std::string why;
        ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(sent.message.data()), sent.message.size(), &m,
                                      &why, hostsim::Layout::Bank))
            << why;
        const std::string answer = banktest::HostAnswerTo(m, "approve");
        fwtest::FdCapture quiet(1);
        trata_msg_host(reinterpret_cast<const uint8_t*>(answer.data()), uint16_t(answer.size()));
    }
}

// The sale's own word (its 129, its 135, its undo).
enum class SaleWord { NotConfirmed129, Reversed135, Undo };

void SayWord(SaleWord word, const std::string& mmdd, const std::string& nsu, uint8_t keyByte, uint8_t code,
             const char* terminal = "TERM0001")
{
    fwtest::FdCapture quiet(1);
    if (word == SaleWord::Undo) {
        std::vector<uint8_t> undo = banktest::Request({}, kPdvUndo, code);
        std::memcpy(&undo[kReqTerminalId], terminal, 8);
        undo[kReqKeyByte] = uint8_t(keyByte + 1);
        undo_thread(undo.data());
        return;
    }
    std::vector<uint8_t> r =
        banktest::Request({mmdd + nsu}, word == SaleWord::NotConfirmed129 ? kPdvNonConfirmation : kPdvPendingReversal,
                          code);
    std::memcpy(&r[kReqTerminalId], terminal, 8);
    handle_pdv_message(r.data(), r.size());
}

}  // namespace

// A sale awaiting its 128; a cancellation of it (58 from its terminal, or 54 from another) is with
// the host when the sale's terminal gives the sale up (129, 135, undo: only beside another terminal's
// 54, a 58 being the sale's terminal's last request, which its undo names): the sale is reversed at once.
// The cancellation's approval then finds the sale given up: the sale is not marked, the cancellation
// is reversed at once (one 0420) and its terminal told it was not done ("Servico indisp."). The host
// never holds the sale reversed with a cancellation of it standing; a later 54 of the sale is
// refused before the host. Also when the approval was kept and a kill came before the mark: the
// restart's pass does the same.
TEST_F(HostAnswers, AnApprovedCancellationOfASaleGivenUpMeanwhileIsReversedNotMarked)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    struct Case {
        const char* name;
        uint8_t code;
        SaleWord word;
        uint8_t saleState;  // the sale as its word leaves it
        bool killedAfterKeeping;
    } const cases[] = {
        {"58 with the host, the sale's 129", 58, SaleWord::NotConfirmed129, kTrnCancelled, false},
        {"58 with the host, the sale's 135", 58, SaleWord::Reversed135, kTrnReversedOnRequest, false},
        {"54 of another terminal with the host, the sale's 129", 54, SaleWord::NotConfirmed129, kTrnCancelled, false},
        {"54 of another terminal with the host, the sale's 135", 54, SaleWord::Reversed135, kTrnReversedOnRequest,
         false},
        {"54 of another terminal with the host, the sale's undo", 54, SaleWord::Undo, kTrnCancelled, false},
        {"58 with the host, the sale's 129, approval kept then a kill", 58, SaleWord::NotConfirmed129, kTrnCancelled,
         true},
        {"54 with the host, the sale's 135, approval kept then a kill", 54, SaleWord::Reversed135,
         kTrnReversedOnRequest, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.killedAfterKeeping && !CrashPointsCompiledIn()) continue;
        const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        const uint8_t saleKey = main[kLogKeyByte];
        // The cancellation goes under a key byte of its own (the terminal's next request), so that
        // the sale's undo names the sale.
        const hostsim::IsoMessage cancellation = Sale(c.code, CancellationFields(sale, c.code),
                                                      c.code == 58 ? "TERM0001" : "TERM0002", uint8_t(saleKey + 10));
        ASSERT_FALSE(cancellation.mti.empty());
        const std::string nsu = cancellation.fields.at(11);

        SayWord(c.word, sale.mmdd, sale.nsu, saleKey, 48);
        EXPECT_EQ(StateOf(sale.nsu), c.saleState);
        EXPECT_EQ(ReversalsOf(sale.nsu), 1u) << "the sale reversed at its word";
        AnswerReversals();
        SentReplies().clear();

        const std::string approval = AnswerTo(cancellation, "approve unset=62");
        if (c.killedAfterKeeping) {
            RUN_KILLED_AT(kCrashCancellationKept, Deliver(approval));
            RestartAfterKill();
            EXPECT_TRUE(SentReplies().empty()) << "a terminal that never heard of it hears nothing";
        } else {
            Deliver(approval);
            ASSERT_EQ(SentReplies().size(), 1u);
            const Reply r = ParseReply(SentReplies()[0]);
            ASSERT_NE(r.Find('D'), nullptr);
            EXPECT_EQ(r.Find('D')->data.substr(0, 15), "Servico indisp.") << "the cancellation told not done";
        }
        MainLoopPasses();
        EXPECT_EQ(StateOf(sale.nsu), c.saleState) << "the sale stays as its terminal said";
        EXPECT_EQ(StateOf(nsu), kTrnCancelled) << "the cancellation reversed";
        EXPECT_EQ(ReversalsOf(nsu), 1u) << "the cancellation reversed once";
        EXPECT_EQ(ReversalsOf(sale.nsu), 1u) << "the sale reversed once";
        EXPECT_EQ(KeptOutcomeCount(), 0);
        // The host's probes: neither stands.
        EXPECT_EQ(ProbeAnswerCode("000" + sale.nsu), "78");
        EXPECT_EQ(ProbeAnswerCode("000" + nsu), "78");
        SentReplies().clear();
        SentHostMessages().clear();
        // A later cancellation of the sale with the card: refused before the host.
        ExpectCancellationRefused(CancellationFields(sale, 54), 54, "TERM0003");
        NextRow();
    }
}

// A confirmed sale; another terminal's 54 of it approved by the host, its reply lost on its way (or
// the module killed at a step between the answer and the reply, and started again). That terminal,
// which heard nothing, undoes its 54: the 54 is reversed once, with its card, and written cancelled;
// the sale is given back, confirmed as before; nothing is left owed or kept.
TEST_F(HostAnswers, AnUndoOfAnApprovedCancellationReversesItAndGivesItsSaleBack)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    const char* const points[] = {nullptr, kCrashCancellationKept, kCrashCancellationMarked, kCrashCancellationWritten,
                                  kCrashCancellationApproved};
    for (const char* point : points) {
        SCOPED_TRACE(point ? point : "no kill, the reply lost");
        if (point && !CrashPointsCompiledIn()) continue;
        const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Confirmed);
        const hostsim::IsoMessage cancellation = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
        ASSERT_EQ(cancellation.mti, "0400");
        const std::string nsu = cancellation.fields.at(11);
        const std::string approval = AnswerTo(cancellation, "approve unset=62");
        if (point) {
            RUN_KILLED_AT(point, Deliver(approval));
            RestartAfterKill();
        } else {
            Deliver(approval);
        }
        MainLoopPasses();
        EXPECT_EQ(StateOf(nsu), kTrnFinished) << "the 54 approved";
        EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the sale cancelled";
        SentHostMessages().clear();
        SentReplies().clear();

        SayWord(SaleWord::Undo, sale.mmdd, nsu, 40, 54, "TERM0002");
        MainLoopPasses();
        ASSERT_EQ(ReversalsOf(nsu), 1u) << "the 54 reversed once";
        // Its 0420 carries the 54's card.
        const std::string& wire = SentHostMessages()[0].message;
        hostsim::IsoMessage reversal;
        std::string why;
        ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &reversal, &why,
                                      hostsim::Layout::Bank))
            << why;
        auto pan = [](const hostsim::IsoMessage& m) {
            const std::string f = m.fields.count(2) ? m.fields.at(2) : m.fields.count(35) ? m.fields.at(35) : "";
            return f.substr(0, f.find('='));
        };
        ASSERT_FALSE(pan(cancellation).empty());
        EXPECT_EQ(pan(reversal), pan(cancellation)) << "the 0420 carries the 54's card";
        EXPECT_EQ(StateOf(nsu), kTrnCancelled);
        EXPECT_EQ(StateOf(sale.nsu), kTrnFinished) << "the sale given back, confirmed";
        EXPECT_EQ(KeptOutcomeCount(), 0);
        AnswerReversals();
        EXPECT_EQ(ProbeAnswerCode("000" + nsu), "78") << "the 54 does not stand";
        EXPECT_EQ(ProbeAnswerCode("000" + sale.nsu), "00") << "the sale stands confirmed";
        // Settled: its card copy went with the reversal's answer.
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(nsu, main, complement));
        EXPECT_NE(complement[kCompCardMarker], '*');
        NextRow();
    }
}

// A 58 approved and told to its terminal, which then gives it up (129, 135, undo); the module is
// killed at each step of that word (the word journalled, the give-back kept, the 58's decision
// written, the sale given back) and started again. The terminal repeats nothing: the restart
// finishes the word (the 58 reversed once, with its card; the sale given back to its confirmation),
// and the sale then ends as its own terminal says (128: confirmed once; 129: reversed once).
TEST_F(HostAnswers, TheCancellationsWordCutShortByAKillIsFinishedByTheRestart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    InstallField64Key();
    const char* const points[] = {kCrashGiveBackWordKept, kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                                  kCrashGiveBackOriginalWritten};
    struct Word {
        const char* name;
        SaleWord word;
        uint8_t state;  // the 58 once its word is done
    } const words[] = {
        {"its 129", SaleWord::NotConfirmed129, kTrnCancelled},
        {"its 135", SaleWord::Reversed135, kTrnReversedOnRequest},
        {"its undo", SaleWord::Undo, kTrnCancelled},
    };
    for (const Word& w : words)
        for (const char* point : points)
            for (const bool saleConfirmed : {true, false}) {
                SCOPED_TRACE(std::string("58 approved, ") + w.name + ", killed at " + point + ", then the sale's " +
                             (saleConfirmed ? "128" : "129"));
                const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
                uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
                ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
                const uint8_t key = uint8_t(main[kLogKeyByte] + 10);
                const hostsim::IsoMessage cancellation = Sale(58, CancellationFields(sale, 58), "TERM0001", key);
                const std::string nsu = cancellation.fields.at(11);
                Deliver(AnswerTo(cancellation, "approve unset=62"));
                ASSERT_EQ(StateOf(nsu), kTrnApproved);
                ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
                SentHostMessages().clear();
                SentReplies().clear();

                RUN_KILLED_AT(point, SayWord(w.word, sale.mmdd, nsu, key, 58));
                RestartAfterKill();
                MainLoopPasses();
                EXPECT_EQ(StateOf(nsu), w.state) << "the 58's word done";
                EXPECT_EQ(ReversalsOf(nsu), 1u) << "the 58 reversed once";
                EXPECT_EQ(StateOf(sale.nsu), kTrnApproved) << "the sale given back to its confirmation";
                AnswerReversals();
                SentHostMessages().clear();

                {
                    fwtest::FdCapture quiet(1);
                    const std::vector<uint8_t> r = banktest::Request(
                        {sale.mmdd + sale.nsu}, saleConfirmed ? kPdvConfirmation : kPdvNonConfirmation, 48);
                    handle_pdv_message(r.data(), r.size());
                }
                MainLoopPasses();
                size_t confirmations = 0;
                for (const auto& m : SentHostMessages()) confirmations += m.message.substr(0, 4) == "0202";
                EXPECT_EQ(confirmations, saleConfirmed ? 1u : 0u) << "the sale's 0202";
                EXPECT_EQ(ReversalsOf(sale.nsu), saleConfirmed ? 0u : 1u) << "the sale's 0420";
                EXPECT_EQ(ReversalsOf(nsu), 0u) << "the 58 reversed no more";
                EXPECT_EQ(StateOf(sale.nsu), saleConfirmed ? kTrnFinished : kTrnCancelled);
                EXPECT_EQ(KeptOutcomeCount(), 0);
                EXPECT_EQ(JournalEntryCount(), 0) << "nothing left owed";
                AnswerReversals();
                NextRow();
            }
}

namespace {

// The sale's terminal's 128 about the sale.
void Confirm128(const banktest::MadeSale& sale)
{
    fwtest::FdCapture quiet(1);
    const std::vector<uint8_t> r = banktest::Request({sale.mmdd + sale.nsu}, kPdvConfirmation, 48);
    handle_pdv_message(r.data(), r.size());
}

size_t ConfirmationsSent()
{
    size_t n = 0;
    for (const auto& m : SentHostMessages()) n += m.message.substr(0, 4) == "0202";
    return n;
}

}  // namespace

// A sale awaiting its 128; another terminal's 54 of it approved (the sale marked, keeping its card
// copy and that it awaited its word); that 54 then reversed (its terminal undoes it, its reply lost
// or a kill before it). The sale goes back to awaiting its word with its card: its terminal's 128
// sends one 0202 (confirmed), its 129 one 0420 with the card (cancelled). A word its terminal said
// under the 54's mark is kept and done when the 54 is undone, as under a 58's mark: the 128's 0202
// goes at once (the sale comes back confirmed); a 129 or 135 reverses the sale once, with its card,
// when the 54 is undone. The 54 ends "does not stand" in every row.
TEST_F(HostAnswers, ASaleAwaitingItsWordMarkedByAnotherTerminals54ComesBackAwaitingItWhenThe54IsUndone)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    enum class Said { Confirm128, NotConfirmed129, Reversed135 };
    struct Case {
        const char* name;
        Said word;
        bool saidUnderTheMark;  // the sale's word before the 54's undo (else after it)
        const char* killedAt;   // the 54's approval cut short by a kill there, then a restart
        uint8_t saleState;      // the sale at the end
        size_t confirmations;   // 0202 of the sale
        size_t reversals;       // 0420 of the sale
    } const cases[] = {
        {"54 undone, then the sale's 128", Said::Confirm128, false, nullptr, kTrnFinished, 1, 0},
        {"54 undone, then the sale's 129", Said::NotConfirmed129, false, nullptr, kTrnCancelled, 0, 1},
        {"54 undone, then the sale's 135", Said::Reversed135, false, nullptr, kTrnReversedOnRequest, 0, 1},
        {"the sale's 128 under the mark, then the 54 undone", Said::Confirm128, true, nullptr, kTrnFinished, 1, 0},
        {"the sale's 129 under the mark, then the 54 undone", Said::NotConfirmed129, true, nullptr, kTrnCancelled, 0,
         1},
        {"the sale's 135 under the mark, then the 54 undone", Said::Reversed135, true, nullptr, kTrnReversedOnRequest,
         0, 1},
        {"54 killed once its original is marked, undone, then the sale's 128", Said::Confirm128, false,
         kCrashCancellationMarked, kTrnFinished, 1, 0},
        {"54 killed once its approval is kept, undone, then the sale's 129", Said::NotConfirmed129, false,
         kCrashCancellationKept, kTrnCancelled, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.killedAt && !CrashPointsCompiledIn()) continue;
        const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
        const hostsim::IsoMessage cancellation = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
        ASSERT_EQ(cancellation.mti, "0400");
        const std::string nsu = cancellation.fields.at(11);
        const std::string approval = AnswerTo(cancellation, "approve unset=62");
        if (c.killedAt) {
            RUN_KILLED_AT(c.killedAt, Deliver(approval));
            RestartAfterKill();
        } else {
            Deliver(approval);
        }
        MainLoopPasses();
        ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the sale marked by the 54";
        SentHostMessages().clear();
        SentReplies().clear();

        auto say = [&] {
            if (c.word == Said::Confirm128) Confirm128(sale);
            else SayWord(c.word == Said::NotConfirmed129 ? SaleWord::NotConfirmed129 : SaleWord::Reversed135,
                         sale.mmdd, sale.nsu, 0, 48);
            MainLoopPasses();
        };
        if (c.saidUnderTheMark) {
            say();
            EXPECT_EQ(ReversalsOf(sale.nsu), 0u) << "nothing reversed while the 54 stands";
            EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
        }
        SayWord(SaleWord::Undo, sale.mmdd, nsu, 40, 54, "TERM0002");
        MainLoopPasses();
        EXPECT_EQ(StateOf(nsu), kTrnCancelled) << "the 54 undone";
        EXPECT_EQ(ReversalsOf(nsu), 1u) << "the 54 reversed once";
        if (!c.saidUnderTheMark) {
            EXPECT_EQ(StateOf(sale.nsu), kTrnApproved) << "the sale back to awaiting its word";
            say();
        }
        EXPECT_EQ(StateOf(sale.nsu), c.saleState);
        EXPECT_EQ(ConfirmationsSent(), c.confirmations) << "the sale's 0202";
        EXPECT_EQ(ReversalsOf(sale.nsu), c.reversals) << "the sale's 0420";
        AnswerReversals();
        MainLoopPasses();
        EXPECT_EQ(KeptOutcomeCount(), 0);
        EXPECT_EQ(ProbeAnswerCode("000" + nsu), "78") << "the 54 does not stand";
        EXPECT_EQ(ProbeAnswerCode("000" + sale.nsu), c.reversals ? "78" : "00");
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(sale.nsu, main, complement));
        EXPECT_FALSE(card_copy_kept(complement)) << "the sale settled without its card copy";
        NextRow();
    }
}

// A give-back puts back only a mark of its own cancellation. A first cancellation of the sale (58 of
// its terminal, or 54 of another) ended reversed without its approval marking the sale (its
// time-out, or the start-up's cancellation of it in flight, kept while its log could not be read);
// a second cancellation of the sale (another terminal's 54) was approved since and marked the sale.
// The first's give-back, done at last, leaves the sale marked: the second stands, and so does the
// sale's cancellation. The second's own give-back (its undo) does put the sale back.
TEST_F(HostAnswers, AGiveBackPutsBackOnlyItsOwnCancellationsMark)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    struct Case {
        const char* name;
        uint8_t firstCode;
        banktest::SaleEnd sale;
        uint8_t givenBack;  // the sale once the second is undone
    } const cases[] = {
        {"a 58 reversed unmarked, the sale awaiting its word", 58, banktest::SaleEnd::Approved, kTrnApproved},
        {"a 54 reversed unmarked, the sale awaiting its word", 54, banktest::SaleEnd::Approved, kTrnApproved},
        {"a 54 reversed unmarked, the sale confirmed", 54, banktest::SaleEnd::Confirmed, kTrnFinished},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const banktest::MadeSale sale = SaleToCancel(c.sale);
        // The first: sent, then its exchange gone (its time-out), written reversed as the pass that
        // finally took its time-out writes it.
        const hostsim::IsoMessage first = Sale(c.firstCode, CancellationFields(sale, c.firstCode),
                                               c.firstCode == 58 ? "TERM0001" : "TERM0003", 60);
        ASSERT_FALSE(first.mti.empty());
        const std::string firstNsu = first.fields.at(11);
        ResetTimeoutTableForTest();
        uint8_t main[kBankMainRecordSize], complement[kBankComplementSize];
        ASSERT_TRUE(ReadLogged(firstNsu, main, complement));
        std::memcpy(main + kLogResponseCode, "00", 2);
        main[kLogState] = kTrnCancelled;
        char mmdd[5] = {};
        std::memcpy(mmdd, sale.mmdd.c_str(), 4);
        ASSERT_EQ(write_log_record("EMP00001", main, complement, firstNsu.c_str(), mmdd), 0);

        // The second, approved: it marks the sale.
        const hostsim::IsoMessage second = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
        ASSERT_EQ(second.mti, "0400");
        const std::string secondNsu = second.fields.at(11);
        Deliver(AnswerTo(second, "approve unset=62"));
        ASSERT_EQ(StateOf(secondNsu), kTrnFinished);
        ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);

        // The first's give-back.
        {
            BankMutexHold hold;
            fwtest::FdCapture quiet(1);
            give_back_original(main, mmdd);
        }
        MainLoopPasses();
        EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the second's mark stands";
        EXPECT_EQ(KeptOutcomeCount(), 0);

        // The second undone by its terminal: its own give-back puts the sale back.
        SentHostMessages().clear();
        SayWord(SaleWord::Undo, sale.mmdd, secondNsu, 40, 54, "TERM0002");
        MainLoopPasses();
        EXPECT_EQ(ReversalsOf(secondNsu), 1u);
        EXPECT_EQ(StateOf(sale.nsu), c.givenBack) << "given back by its own cancellation";
        AnswerReversals();
        NextRow();
    }
}

// The undo of an approved 54 (another terminal's, of a confirmed sale) whose write the log does not
// take: its reversal owed with the state still to write. Until the sender writes that state, the
// 54 still stands on record and at the host: the give-back kept for it leaves the sale marked at
// the passes before it. Once written, the 54 is reversed once and the sale given back confirmed.
TEST_F(HostAnswers, AGiveBackWaitsForItsCancellationsStateStillToWrite)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Confirmed);
    const hostsim::IsoMessage cancellation = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
    ASSERT_EQ(cancellation.mti, "0400");
    const std::string nsu = cancellation.fields.at(11);
    Deliver(AnswerTo(cancellation, "approve unset=62"));
    ASSERT_EQ(StateOf(nsu), kTrnFinished);
    ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
    SentHostMessages().clear();
    {
        banktest::LogFault fault(banktest::LogFault::Writes);
        SayWord(SaleWord::Undo, sale.mmdd, nsu, 40, 54, "TERM0002");
    }
    ASSERT_EQ(StateOf(nsu), kTrnFinished) << "its state still to write";
    // The pass's kept outcomes, before the sender has written the 54's state.
    {
        BankMutexHold hold;
        fwtest::FdCapture quiet(1);
        write_kept_outcomes();
    }
    EXPECT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation) << "the sale stays marked while the 54 stands";
    MainLoopPasses();
    EXPECT_EQ(StateOf(nsu), kTrnCancelled);
    EXPECT_EQ(ReversalsOf(nsu), 1u);
    EXPECT_EQ(StateOf(sale.nsu), kTrnFinished) << "given back, confirmed";
    EXPECT_EQ(KeptOutcomeCount(), 0);
    AnswerReversals();
}

// A kill while a cancellation's reversal is being decided, 0420s already sent that minute; the
// module started again at once (its counter and what it noted of it gone with the process). The
// restart's pass reverses the cancellation (its approval kept before the kill, or its undo's
// decision written), the sale's word kept under its mark is done, and later reversals go: among
// the day's 0420s no field 11 goes twice, and each is one of the day's sequence (98xxxx).
TEST_F(HostAnswers, NoField11GoesTwiceInADayAcrossAKillAndAnImmediateRestart)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    struct Case {
        const char* name;
        const char* point;
        bool undone;  // the kill comes in the 54's undo (the sale's 129 kept under the mark), else in its approval
    } const cases[] = {
        {"the sale's 129 while its 54 is with the host, killed once the 54's approval is kept",
         kCrashCancellationKept, false},
        {"the 54 approved, the sale's 129 kept under the mark, killed in the 54's undo once its word is kept",
         kCrashGiveBackWordKept, true},
        {"the 54 approved, the sale's 129 kept under the mark, killed in the 54's undo once its give-back is kept",
         kCrashGiveBackKept, true},
        {"the 54 approved, the sale's 129 kept under the mark, killed in the 54's undo once its decision is written",
         kCrashGiveBackDecisionWritten, true},
        {"the 54 approved, the sale's 129 kept under the mark, killed in the 54's undo once the sale is given back",
         kCrashGiveBackOriginalWritten, true},
        {"the 54 approved, the sale's 129 kept under the mark, killed in the 54's undo once it is written cancelled",
         kCrashUndoRecorded, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_reversal_sequence();
        std::vector<std::string> field11;
        const auto collect = [&] {
            for (const auto& sent : SentHostMessages()) {
                if (sent.message.substr(0, 4) != "0420") continue;
                hostsim::IsoMessage m;
                std::string why;
                ASSERT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(sent.message.data()),
                                              sent.message.size(), &m, &why, hostsim::Layout::Bank))
                    << why;
                field11.push_back(m.fields.at(11));
            }
            AnswerReversals();
            SentHostMessages().clear();
            SentReplies().clear();
        };
        // Another terminal's sale given up: the minute's first 0420.
        banktest::MadeSale other;
        banktest::SaleOptions third;
        third.terminal = "TERM0003";
        third.keyByte = 70;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &other,
                                                   third));
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        SayWord(SaleWord::NotConfirmed129, other.mmdd, other.nsu, 70, 48, "TERM0003");
        collect();

        const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Approved);
        const hostsim::IsoMessage cancellation = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
        ASSERT_EQ(cancellation.mti, "0400");
        const std::string nsu = cancellation.fields.at(11);
        const std::string approval = AnswerTo(cancellation, "approve unset=62");
        if (!c.undone) {
            // The sale given up while its 54 is with the host: its own 0420.
            SayWord(SaleWord::NotConfirmed129, sale.mmdd, sale.nsu, 0, 48);
            collect();
            RUN_KILLED_AT(c.point, Deliver(approval));
        } else {
            Deliver(approval);
            MainLoopPasses();
            ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
            SayWord(SaleWord::NotConfirmed129, sale.mmdd, sale.nsu, 0, 48);
            collect();
            RUN_KILLED_AT(c.point, SayWord(SaleWord::Undo, sale.mmdd, nsu, 40, 54, "TERM0002"));
        }
        // A new process: nothing of the counter is remembered but the note.
        ForgetReversalSequenceForTest();
        Bank().reversalSequence = 0;
        RestartAfterKill();
        MainLoopPasses();
        EXPECT_EQ(ReversalsOf(nsu), 1u) << "the 54 reversed once";
        collect();
        if (c.undone) {
            EXPECT_EQ(StateOf(sale.nsu), kTrnCancelled) << "the sale's 129 done once given back";
        }
        // One more reversal of the day after the restart.
        banktest::MadeSale later;
        third.keyByte = 90;
        ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &later,
                                                   third));
        ResetTimeoutTableForTest();
        SentHostMessages().clear();
        SayWord(SaleWord::NotConfirmed129, later.mmdd, later.nsu, 90, 48, "TERM0003");
        collect();

        ASSERT_GE(field11.size(), 4u);
        std::vector<std::string> sorted = field11;
        std::sort(sorted.begin(), sorted.end());
        std::string all;
        for (const std::string& f : field11) all += f + " ";
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "field 11 twice: " << all;
        for (const std::string& f : field11) EXPECT_EQ(f.substr(0, 2), "98") << all;
        NextRow();
    }
}

namespace {

long g_logReads = 0;
ssize_t (*g_uncountedPread)(int, void*, size_t, off_t) = nullptr;
ssize_t CountedLogPread(int fd, void* buffer, size_t n, off_t offset)
{
    ++g_logReads;
    return g_uncountedPread(fd, buffer, n, offset);
}

// The reads of the log's files (preads) while the statement runs.
template <typename F>
long LogReadsOf(F f)
{
    g_logReads = 0;
    g_uncountedPread = nv_sys.pread;
    nv_sys.pread = CountedLogPread;
    f();
    nv_sys.pread = g_uncountedPread;
    return g_logReads;
}

}  // namespace

// The undo of an approved 54 reads the day once: its search walks the day, and the give-back finds
// the 54's original where the 54's record names it, not by a second walk. 1,000 records of other
// terminals come before the original; the 54's undo reads the log within a few dozen reads of an
// approved sale's undo on the same day.
TEST_F(HostAnswers, TheUndoOfAnApproved54ReadsTheDayOnce)
{
    InstallField64Key();
    ASSERT_EQ(InsereEmpresaEstab("EMP00001", "000001234567890"), 0);
    for (int n = 0; n < 1000; ++n) {
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        char text[32];
        std::snprintf(text, sizeof text, "O%07u", unsigned(n));
        std::memcpy(main + kLogTerminalId, text, 8);
        std::memcpy(main + kLogCompany, "EMP00001", 8);
        main[kLogModuleId] = kBankModuleId;
        main[kLogTrnCode] = 48;
        main[kLogState] = kTrnFinished;
        ASSERT_EQ(InsertTerminalLog("EMP00001", main, complement, nullptr, kLogFieldNsu, main + kLogNsu, 0), 0);
    }
    const banktest::MadeSale sale = SaleToCancel(banktest::SaleEnd::Confirmed);
    const hostsim::IsoMessage cancellation = Sale(54, CancellationFields(sale, 54), "TERM0002", 40);
    ASSERT_EQ(cancellation.mti, "0400");
    const std::string nsu = cancellation.fields.at(11);
    Deliver(AnswerTo(cancellation, "approve unset=62"));
    ASSERT_EQ(StateOf(sale.nsu), kTrnOriginalOfCancellation);
    banktest::MadeSale other;
    banktest::SaleOptions third;
    third.terminal = "TERM0003";
    third.keyByte = 60;
    ASSERT_NO_FATAL_FAILURE(banktest::MakeSale(banktest::SaleCard::Swiped, banktest::SaleEnd::Approved, &other, third));
    ResetTimeoutTableForTest();
    SentHostMessages().clear();
    SentReplies().clear();

    const long saleUndo = LogReadsOf([&] { SayWord(SaleWord::Undo, other.mmdd, other.nsu, 60, 48, "TERM0003"); });
    EXPECT_EQ(ReversalsOf(other.nsu), 1u);
    const long cancellationUndo = LogReadsOf([&] { SayWord(SaleWord::Undo, sale.mmdd, nsu, 40, 54, "TERM0002"); });
    EXPECT_EQ(ReversalsOf(nsu), 1u) << "the 54 reversed";
    EXPECT_EQ(StateOf(sale.nsu), kTrnFinished) << "the sale given back, confirmed";
    EXPECT_LE(cancellationUndo, saleUndo + 40) << "the sale's undo read the log " << saleUndo << " times";
    AnswerReversals();
}
