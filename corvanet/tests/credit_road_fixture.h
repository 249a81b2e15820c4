// credit_road_fixture.h - the credit sale through the module's own roads, in this process: the
// terminal's request (HandlePosMessage) goes through the POS request parsing, the dispatcher and
// the credit service, the request build (monta_msg_host) and the log insertion to a captured host
// link; the host's answer, built by the host simulator's library from the captured request, is
// handled by the real answer handling (HandleHostMessage, trata_msg_host); the replies reach the
// recorded POS link. MakeSale gives a real sale (swiped, typed or chip; approved, declined or left
// unanswered in the timeout table) with its 0200 and its logged record, so that the tests of what
// is built from an original (reversal, confirmation, cancellation, receipts) take it from there.
// ReversalRoad adds the module's own reversal unit and a clock in the test's hand.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "cancellation_services.h"
#include "chip_data.h"
#include "config_fixture.h"
#include "emv_reply_items.h"
#include "installed_tree_fixture.h"
#include "host_answer.h"
#include "host_answer_hooks.h"
#include "host_probe.h"
#include "host_sim.h"
#include "nbibllog.h"
#include "nv_crypto.h"
#include "record_cipher.h"
#include "pos_confirmation.h"
#include "receipts.h"
#include "reimpr_cupom_tarvo.h"
#include "request_chip_steps.h"
#include "request_routing.h"
#include "reversal_hooks.h"
#include "reversals.h"
#include "terminal_trn_table.h"
#include "nv_syscall.h"
#include "offline_transmission.h"
#include "transaction_log_record.h"

namespace {


using cfgtest::g_sent;
using cfgtest::Padded;
using cfgtest::TableFile;

const char kEstab[] = "123456789012345";
const char kTrack[] = "4111111111111111=29121010000000000000";

struct SentFrame {
    uint8_t kind;
    std::string routing;
    std::string message;
};
std::vector<SentFrame> g_frames;
void CaptureSend(uint8_t kind, const char routing[8], const void* message, size_t length)
{
    g_frames.push_back({kind, std::string(routing, 8), std::string(static_cast<const char*>(message), length)});
}

std::vector<std::string> g_reversals;
// The state the log held for the transaction when its reversal was recorded.
std::vector<int> g_reversalStoredStates;
int RecordReversal(const char* nsu, const char* company, const char* mmdd, const uint8_t*, const uint8_t*)
{
    g_reversals.push_back(nsu);
    uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
    g_reversalStoredStates.push_back(ReadTerminalLog(company, main, complement, nsu, mmdd) == 0 ? main[kLogOffsetState]
                                                                                                : -1);
    return 0;
}

struct Item {
    char tag;
    std::string data;
};
std::vector<Item> Items(const std::vector<uint8_t>& reply)
{
    std::vector<Item> out;
    for (size_t at = 30; at + 1 < reply.size() && reply[at] != 0;) {
        const size_t n = reply[at];
        if (at + 1 + n > reply.size()) break;
        out.push_back({char(reply[at + 1]), std::string(reinterpret_cast<const char*>(&reply[at + 2]), n - 1)});
        at += n + 1;
    }
    return out;
}
std::string ItemText(const std::vector<uint8_t>& reply, char tag)
{
    for (const Item& i : Items(reply))
        if (i.tag == tag) return i.data;
    return "";
}

// voucher: the debit issuer (58) is a voucher issuer and the terminal takes vouchers up to
// 9.999.999.999,99.
std::string CreditTables(const std::string& aid = std::string(200, '0'), bool voucher = false)
{
    TableFile t;
    std::string terminal(kTerminalRecordWidth, '0');
    terminal[44] = '1';
    if (voucher) {
        terminal[kTerminalVoucherAllowed] = '1';
        std::memcpy(&terminal[kTerminalLimitsVoucher], "000000000001999999999999", 24);
    }
    std::memcpy(&terminal[183], "02120212", 8);
    for (size_t at = 211; at < 355; at += 24) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    // Debit: sales and purchases with up to 40,00 of cash.
    std::memcpy(&terminal[159], "0040", 4);
    for (size_t at : {355, 579}) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    // Bills paid by debit card, and their registrations.
    for (size_t at : {499, 523}) std::memcpy(&terminal[at], "000000000001999999999999", 24);
    t.Record("Terminal", terminal);
    t.Count("NumeroAcquirer", 1);
    t.Record("Acquirer_01", Padded("ACQ", kAcquirerRecordWidth, '0'));
    t.Count("NumeroTabCripto", 0);
    t.Count("NumeroRanges", 2);
    t.Record("Range_001", Padded("4111110000000000411111999999999907", kRangeRecordWidth, '0'));
    t.Record("Range_002", Padded("5899990000000000589999999999999958", kRangeRecordWidth, '0'));
    std::string issuer = Padded("07" + Padded("VISA CREDITO", 20), kIssuerRecordWidth, '0');
    issuer[26] = issuer[27] = issuer[43] = '1';
    std::string debit = Padded("58" + Padded("DEBITO", 20), kIssuerRecordWidth, '0');
    debit[26] = debit[38] = debit[44] = '1';
    if (voucher) debit[40] = '1';  // voucher issuer
    t.Count("NumeroIssuers", 2);
    t.Record("Issuer_01", issuer);
    t.Record("Issuer_02", debit);
    t.Count("NumeroIcc", 1);
    t.Record("Icc_001", Padded("01ICC", kIccRecordWidth));
    t.Count("NumeroAid", 1);
    t.Record("Aid_001", aid);
    treetest::AddTableTail(t);
    return t.Text();
}

// An AID entry that lets the card approve offline up to 9999,00.
inline std::string OfflineAid()
{
    std::string aid(200, '0');
    std::memcpy(&aid[60], "9999", 4);
    return aid;
}

class CreditRoad : public cfgtest::ConfigTree {
protected:
    void SetUp() override
    {
        ConfigTree::SetUp();
        SetClock();
        ResetModuleForTest(Traits());
        ResetTransactionLogForTest();
        SetTransactionLogMirror(nullptr);
        SetTransactionLogScramblers(constants_);
        RefreshCurrentDate();
        ASSERT_EQ(DefineModuleLog(5, *Traits().log), 0);
        WriteCompany("EMP00001", kEstab);
        WriteConfig(std::string("config/corvanet/EMP00001/") + Traits().tableFileBase + ".ini", Tables());
        g_frames.clear();
        g_reversals.clear();
        InitTerminalTables();
        RoutingHooks hooks = {};
        hooks.sendHost = CaptureSend;
        SetRoutingHooks(&hooks);
        // The hooks are kept by address.
        static const ReversalHooks kReversal = {
            RecordReversal, [](const char*, const char*, const char*, int*) { return 0; },
            [](const char*, const char*, const char*, int) { return 0; }};
        SetReversalHooks(&kReversal);
        SetHostAnswerHooks(nullptr);
        InstallChipAnswerHooks();
        InstallReceiptHooks();
        // The establishment opened (its 0800 sent, its tables registered with the core).
        Send(Request(1, 1, {}));
        ASSERT_EQ(g_sent.size(), 3u);
        g_sent.clear();
        g_frames.clear();
    }
    virtual std::string Tables() const { return CreditTables(); }
    // The offline road in place: the record key's bootstrap file, the module's offline store,
    // sender and hooks, and no pause between the offline pass's sends.
    void BeginOfflineRoad()
    {
        RecordKeySecret secret;
        NV_CryptoRandom(&secret, sizeof secret);
        char text[512];
        ASSERT_EQ(FormatRecordKeySecret(secret, text, sizeof text), 0);
        WriteConfig(kRecordKeySecretFile, text);
        chmod(kRecordKeySecretFile, 0600);
        InstallOfflineHooks();
        SetOfflinePauseForTest(0);
    }
    // The clock the road runs on (the system's unless a fixture puts its own in place).
    virtual void SetClock() {}
    // The module program the road runs in.
    virtual const ModuleTraits& Traits() const { return CorvanetL0503Traits(); }
    void TearDown() override
    {
        SetHostAnswerHooks(nullptr);
        SetReversalHooks(nullptr);
        SetOfflineRoadHooks(nullptr);
        ResetRoutingForTest();
        ResetTransactionLogForTest();
        ConfigTree::TearDown();
    }

    static std::vector<uint8_t> Request(uint8_t type, uint8_t code, const std::vector<std::string>& fields,
                                        const char* terminal = "TERM0001", const char* number = "012")
    {
        std::vector<uint8_t> m(30, 0);
        StoreLe16(&m[0], 768);
        m[2] = type;
        m[3] = code;
        std::memcpy(&m[4], terminal, 8);
        std::memcpy(&m[12], number, 3);
        m[15] = 1;
        std::memcpy(&m[20], "EMP00001", 8);
        for (const std::string& f : fields) {
            m.insert(m.end(), f.begin(), f.end());
            m.push_back(0);
        }
        StoreLe16(&m[28], uint16_t(m.size() - 30));
        return m;
    }
    static void Send(const std::vector<uint8_t>& m) { HandlePosMessage(m.data(), m.size()); }

    // The last frame with this MTI (after a 3-byte header).
    const SentFrame* Frame(const char* mti)
    {
        for (auto it = g_frames.rbegin(); it != g_frames.rend(); ++it)
            if (it->message.size() > 7 && it->message.compare(3, 4, mti) == 0) return &*it;
        return nullptr;
    }
    // The host's answer to the frame, by a host-simulator rule. reference: the host's counter of
    // references (each answer a new one), else every answer takes the first; mti: sent in place of
    // the answer's own.
    void Answer(const SentFrame& frame, const std::string& rule, uint32_t* reference = nullptr,
                const char* mti = nullptr)
    {
        const std::string wire = AnswerWire(frame, rule, reference, mti);
        if (wire.empty()) return;
        ModuleMutexHold hold;
        HandleHostMessage(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
    }
    // The answer Answer hands the module, as the host link delivers it ("" with a failure).
    std::string AnswerWire(const SentFrame& frame, const std::string& rule, uint32_t* reference = nullptr,
                           const char* mti = nullptr)
    {
        hostsim::IsoMessage request;
        std::string why;
        if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(frame.message.data()), frame.message.size(), &request,
                               &why)) {
            ADD_FAILURE() << why;
            return "";
        }
        hostsim::Rule r;
        if (!hostsim::ParseRule(rule, &r, &why)) {
            ADD_FAILURE() << why;
            return "";
        }
        hostsim::Frame f;
        f.kind = frame.kind;
        f.routing = frame.routing;
        uint32_t first = 0;
        hostsim::Answer a = hostsim::BuildAnswer(request, f, r, reference ? reference : &first);
        if (mti) a.message.mti = mti;
        lastAnswer_ = a.message;
        std::string wire;
        if (!hostsim::BuildIso(a.message, &wire, &why)) {
            ADD_FAILURE() << why;
            return "";
        }
        return wire;
    }
    // A code-48 sale sent and answered; the NSU and date of the record out.
    std::vector<uint8_t> Sale(const std::string& rule, std::string* nsu, std::string* mmdd)
    {
        Send(Request(1, 48, {"12345", kTrack, "00", "0", ""}));
        const SentFrame* f = Frame("0200");
        EXPECT_NE(f, nullptr);
        if (!f) return {};
        *nsu = f->routing.substr(2);
        g_sent.clear();
        Answer(*f, rule);
        EXPECT_EQ(g_sent.size(), 1u);
        if (g_sent.empty()) return {};
        const std::vector<uint8_t> reply = g_sent.back();
        *mmdd = ItemText(reply, 'Z').substr(0, 4);
        if (mmdd->empty()) {
            char today[5];
            FormatTodayMmdd(today);
            *mmdd = today;
        }
        return reply;
    }
    TransactionLogRecord Record(const std::string& nsu, const std::string& mmdd)
    {
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        EXPECT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu.c_str(), mmdd.c_str()), 0);
        TransactionLogRecord r;
        DecodeLogRecord(main, &r);
        return r;
    }
    std::vector<uint8_t> Confirmation(uint8_t type, const std::string& mmdd, const std::string& nsu,
                                      const char* terminal = "TERM0001")
    {
        std::vector<uint8_t> m = Request(type, 48, {}, terminal);
        m.insert(m.end(), mmdd.begin(), mmdd.end());
        m.insert(m.end(), nsu.begin(), nsu.end());
        StoreLe16(&m[28], 10);
        return m;
    }

public:
    // How the card of a real sale is read, and how the host deals with its 0200.
    enum class Entry { kSwiped, kTyped, kChip };
    enum class Outcome { kApproved, kDeclined, kUnanswered };
    // The card every real sale uses: the number, its expiry as the track gives it (YYMM) and the
    // chip read a chip sale sends: its chip data (cryptogram 1122334455667788) and the chip-read
    // item "03" (entry mode 051).
    static constexpr const char* kSaleCard = "4111111111111111";
    static constexpr const char* kSaleExpiry = "2912";
    static constexpr const char* kSaleChipRead = "DPCHIP:01022" "9F26081122334455667788;03002" "03";

protected:
    // A real sale: what went to the host and came back, and the record the log holds for it.
    struct RealSale {
        std::string nsu, mmdd;
        hostsim::IsoMessage request;   // the 0200 as it went to the host
        hostsim::IsoMessage answer;    // the host's answer (empty when unanswered)
        std::vector<uint8_t> reply;    // the terminal's reply (empty when unanswered)
        uint8_t main[kLogRecordSize] = {};
        uint8_t complement[kLogComplementSize] = {};
        TransactionLogRecord record = {};
    };
    // The terminal's sale request (code 48, or 50 for a typed card) of the amount in cents.
    static std::vector<uint8_t> SaleRequest(Entry entry, const std::string& amount)
    {
        switch (entry) {
        case Entry::kTyped:
            // Card, amount, expiry as the terminal types it (MMYY), instalments, fee.
            return Request(1, 50, {kSaleCard, amount, "1229", "00", "0"});
        case Entry::kChip:
            return Request(1, 48, {amount, kTrack, "00", "0", "", kSaleChipRead});
        case Entry::kSwiped:
            break;
        }
        return Request(1, 48, {amount, kTrack, "00", "0", ""});
    }
    // Sends the sale through the module's request road and has the host deal with it; the sale's
    // record read back from the log. False (with a test failure) when the road did not go as far.
    bool MakeSale(Entry entry, Outcome outcome, RealSale* sale, const std::string& amount = "12345")
    {
        g_frames.clear();
        g_sent.clear();
        lastAnswer_ = {};
        Send(SaleRequest(entry, amount));
        const SentFrame* f = Frame("0200");
        EXPECT_NE(f, nullptr) << (g_sent.empty() ? std::string("no reply") : ItemText(g_sent.back(), 'D'));
        if (!f) return false;
        const SentFrame frame = *f;
        sale->nsu = frame.routing.substr(2);
        std::string why;
        if (!hostsim::ParseIso(reinterpret_cast<const uint8_t*>(frame.message.data()), frame.message.size(),
                               &sale->request, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        char today[5];
        FormatTodayMmdd(today);
        sale->mmdd = today;
        if (outcome != Outcome::kUnanswered) {
            EXPECT_TRUE(g_sent.empty()) << "the terminal was answered before the host";
            g_sent.clear();
            Answer(frame, outcome == Outcome::kApproved ? "0200 approve" : "0200 decline 51");
            sale->answer = lastAnswer_;
            EXPECT_EQ(g_sent.size(), 1u);
            if (g_sent.empty()) return false;
            sale->reply = g_sent.back();
            if (sale->answer.mti.empty()) return false;
        }
        const int read = ReadTerminalLog("EMP00001", sale->main, sale->complement, sale->nsu.c_str(), sale->mmdd.c_str());
        EXPECT_EQ(read, 0);
        DecodeLogRecord(sale->main, &sale->record);
        g_frames.clear();
        g_sent.clear();
        return read == 0;
    }
    hostsim::IsoMessage lastAnswer_;
};

// ----- reversals ----------------------------------------------------------------------------------

// The wall clock of the reversal tests: CLOCK_REALTIME reads g_clock, other clocks the system's.
int64_t g_clock = 0;
int TestRealtime(clockid_t id, struct timespec* ts)
{
    if (id != CLOCK_REALTIME) return clock_gettime(id, ts);
    ts->tv_sec = time_t(g_clock);
    ts->tv_nsec = 0;
    return 0;
}

// The credit road with the module's own reversal unit in place and the clock in the test's hand.
class ReversalRoad : public CreditRoad {
protected:
    void SetUp() override
    {
        InitReversalRetryTable();
        savedClock_ = nv_sys.clock_gettime;
        CreditRoad::SetUp();
        InstallReversalHooks();
    }
    // Today at 10:00: the passes move the clock on by hours and must stay within the day of the
    // records they look for, whatever the hour the tests run at. The establishment's opening
    // enters the timeout table on this clock already.
    void SetClock() override
    {
        const time_t now = time(nullptr);
        struct tm day;
        localtime_r(&now, &day);
        day.tm_hour = 10;
        day.tm_min = day.tm_sec = 0;
        g_clock = int64_t(mktime(&day));
        nv_sys.clock_gettime = TestRealtime;
    }
    void TearDown() override
    {
        CreditRoad::TearDown();
        InitReversalRetryTable();
        nv_sys.clock_gettime = savedClock_;
    }
    static void Pass()
    {
        ModuleMutexHold hold;
        ReversalRetryPass();
    }
    size_t Count(const char* mti) const
    {
        size_t n = 0;
        for (const SentFrame& f : g_frames)
            if (f.message.size() > 7 && f.message.compare(3, 4, mti) == 0) ++n;
        return n;
    }
    static hostsim::IsoMessage Parsed(const SentFrame& f)
    {
        hostsim::IsoMessage m;
        std::string why;
        EXPECT_TRUE(hostsim::ParseIso(reinterpret_cast<const uint8_t*>(f.message.data()), f.message.size(), &m, &why))
            << why;
        return m;
    }
    // An approved sale the terminal did not confirm; its NSU and date out.
    void NotConfirmedSale(std::string* nsu, std::string* mmdd)
    {
        ASSERT_FALSE(Sale("0200 approve", nsu, mmdd).empty());
        g_frames.clear();
        Send(Confirmation(129, *mmdd, *nsu));
    }
    // The one 0420 sent so far reverses the sale nsu: it carries its own NSU (never the sale's) in
    // its routing and field 11, field 90 names the sale's 0200, and the log holds its reversal record.
    void ExpectOneReversalOf(const std::string& nsu, const std::string& mmdd, std::string* reversalNsu)
    {
        ASSERT_EQ(Count("0420"), 1u);
        const SentFrame f = *Frame("0420");
        *reversalNsu = f.routing.substr(2);
        EXPECT_NE(*reversalNsu, nsu);
        EXPECT_EQ(Parsed(f).fields.at(11), *reversalNsu);
        EXPECT_EQ(Parsed(f).fields.at(90).substr(0, 10), "0200" + nsu);
        EXPECT_EQ(Record(*reversalNsu, mmdd).code, kLogCodeReversal);
    }
    // A cash withdrawal (code 32, the debit card's track) approved, its record answered "87" and its
    // cash-back entry older than the 1200 s the terminal has to confirm it; its NSU and day out.
    void CashBackSaleOverdue(const char* track, std::string* nsu, std::string* mmdd)
    {
        Send(Request(1, 32, {"2000", track, "", "", "T:4000"}));
        const SentFrame* cash = Frame("0200");
        ASSERT_NE(cash, nullptr);
        *nsu = cash->routing.substr(2);
        Answer(*cash, "0200 approve");
        char today[5];
        FormatTodayMmdd(today);
        *mmdd = today;
        uint8_t main[kLogRecordSize] = {}, complement[kLogComplementSize] = {};
        ASSERT_EQ(ReadTerminalLog("EMP00001", main, complement, nsu->c_str(), today), 0);
        std::memcpy(main + 38, "87", 2);
        ASSERT_EQ(WriteTerminalLog("EMP00001", main, complement, nsu->c_str(), today), 0);
        InitCashBackTable();
        ASSERT_EQ(AddCashBackEntry("TERM0001", "EMP00001", today, nsu->c_str(), g_clock - 1201, nullptr, 0), 1);
    }
    decltype(nv_sys.clock_gettime) savedClock_ = nullptr;
};

// The reversal road of each module program (the parameter: the L0502 layout).
class ReversalRoadOfEachLayout : public ReversalRoad, public ::testing::WithParamInterface<bool> {
protected:
    const ModuleTraits& Traits() const override { return GetParam() ? CorvanetL0502Traits() : CorvanetL0503Traits(); }

    static std::string Today()
    {
        char today[5];
        FormatTodayMmdd(today);
        return today;
    }
};

}  // namespace
