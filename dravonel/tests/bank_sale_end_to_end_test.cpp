// The bank module program between the core simulator (its library in this process) and the host
// simulator (a child process in the bank layout): a terminal opens the company, whose sign-on the
// host answers; credit sales are approved, declined (and answered twice) or left unanswered, the
// acquirer's tables are loaded after a sign-on or at a terminal's request, and what the terminal
// gets back and what the host sees are checked. One script of rules per case.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "context.h"
#include "bank_key_files.h"
#include "transaction_log.h"
#include "bank_program_fixture.h"
#include "bank_table_text.h"
#include "card_data_scan.h"
#include "base_directory.h"
#include "core_sim.h"
#include "crash_point.h"
#include "crash_points.h"
#include "framework_test_support.h"
#include "host_frames.h"
#include "installation_fixture.h"
#include "ipc_cipher.h"
#include "nv_crypto.h"
#include "nv_test_support.h"
#include "program_process.h"
#include "record_cipher.h"
#include "scramblers.h"

#if defined(DRAVONEL_PROGRAM) && defined(TARVO_CORE_SIM_PATH) && defined(TARVO_HOST_SIM_PATH)


// The end-to-end tests that move the module's clock preload libfaketime: skipped under the address
// sanitizer, which refuses a library loaded before it, and where the package is missing.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNLESS_THE_CLOCK_CAN_MOVE(library) \
    GTEST_SKIP() << "the clock is moved by a preloaded library, which the address sanitizer refuses"
#else
#define SKIP_UNLESS_THE_CLOCK_CAN_MOVE(library) \
    if (access(library, R_OK) != 0) GTEST_SKIP() << library << " is missing (package libfaketime)"
#endif

namespace {

const char kProgram[] = DRAVONEL_PROGRAM;
const char kHostSim[] = TARVO_HOST_SIM_PATH;
const char kKeyVariable[] = "TVK_DRV_SAL";
const char kHostKey[] = "0123456789ABCDEF0123456789ABCDEF";
const char kEstablishment[] = "000001234567890";

class BankSaleEndToEnd : public banktest::BankProgramTest {
protected:
    BankSaleEndToEnd() : BankProgramTest(kKeyVariable) {}
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(BankProgramTest::SetUp());
        const std::string tables = inst_.base + "/config/dravonel/EMP00001/";
        std::filesystem::create_directories(tables);
        testinst::WriteFile(inst_.base + "/config/dravonel.ini",
                            std::string("[geral]\nCodigoEstabelecimento=") + kEstablishment + "\nCodigoVevo=V1\n");
        // The installed BIN and product tables: credit cards 550000-559999 and 450000-459999 of brand 010.
        testinst::WriteFile(tables + "TAB062BINS.ini", "[geral]\nNumeroBins=2\n[bins]\nitem_1=550000-559999CN010\n"
                                                       "item_2=450000-459999CN010\n");
        testinst::WriteFile(tables + "TAB063PARAMS.ini",
                            "[geral]\nNumeroParams=1\n[params]\nitem_1=010CN0200003000Credito a vista\n");
    }
    void TearDown() override
    {
        BankProgramTest::TearDown();
        if (host_.Running()) {
            host_.Signal(SIGTERM);
            int code = -1;
            if (!host_.Wait(30, &code)) host_.Kill();
        }
    }
    // The installation's eight built-in brands, which a load of table 065 writes first.
    void WriteBuiltInBrands()
    {
        testinst::WriteFile(inst_.base + "/config/bandeirasdravonel.ini",
                            "[bandeiras]\n001=DRAVONEL\n002=VISA\n003=MASTERCARD\n004=AMEX\n005=DINERS\n006=ELO\n"
                            "007=HIPERCARD\n008=CABAL\n");
    }
    // The module, the host simulator with the rules (the sign-on rule first) and the core.
    // moduleEnv: more environment entries of the module's first run.
    void Start(const std::vector<std::string>& rules, uint16_t answerTimeout = 30,
               const std::string& signOn62 = kHostKey + std::string("00"),
               const std::vector<std::string>& moduleEnv = {})
    {
        coresim::CompanyRecord r;
        r.code = "EMP00001";
        r.moduleId = 21;
        r.answerTimeout = answerTimeout;
        ASSERT_EQ(coresim::WriteCompanyRecord(r), NV_SUCCESS);
        if (withoutModuleBlock_) {
            // The core wrote no block of module 21: its 15 bytes at 100 + 16 x 21 stay zero.
            std::vector<uint8_t> bytes = coresim::BuildCompanyRecord(r);
            std::fill_n(bytes.begin() + 100 + 16 * 21, 15, uint8_t(0));
            testinst::WriteFile(inst_.base + "/config/EMP00001.cnf", std::string(bytes.begin(), bytes.end()));
        }
        std::vector<std::string> env = env_;
        env.insert(env.end(), moduleEnv.begin(), moduleEnv.end());
        startMinute_ = MinuteOfDay();
        ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
        std::vector<std::string> args = {"--network", "21", "--base", inst_.base, "--layout", "bank",
                                         "--open-timeout", "60000",
                                         "--rule", "0800 approve match=70:001 set=62:" + Escaped(signOn62)};
        for (const std::string& rule : rules) {
            args.push_back("--rule");
            args.push_back(rule);
        }
        ASSERT_TRUE(host_.Start(kHostSim, args, env_, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    // A rule value with its blanks and '%' as escapes.
    static std::string Escaped(const std::string& text)
    {
        std::string out;
        for (char ch : text) out += ch == ' ' ? "%20" : ch == '%' ? "%25" : std::string(1, ch);
        return out;
    }
    // Waits until the host simulator's output holds the text count times.
    bool HostSaw(const std::string& text, size_t count = 1, double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            if (Count(host_.Out(), text) >= count) return true;
            usleep(20000);
        }
        return false;
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Opens the terminal and waits until the host has answered the company's sign-on (the
    // signOns-th of the host's run: a later run's may have gone at its start already).
    void OpenCompany(size_t signOns = 1)
    {
        Send(Request("TERM0001", 1, 1));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err();
        ASSERT_FALSE(r.items.empty());
        EXPECT_EQ(r.items[0].data, "Terminal Aberto");
        ASSERT_TRUE(HostSaw("answer mti=0810 code=00", signOns)) << host_.Out();
        // The host prints its answer's "sent" line just after the answer line: a caller that counts
        // the host's lines from here on finds the opening's all there.
        ASSERT_TRUE(HostSaw("sent mti=0810", signOns)) << host_.Out();
    }
    static std::vector<uint8_t> Request(const char* terminal, uint8_t type, uint8_t code,
                                        const std::vector<std::string>& fields = {}, uint8_t nid = 1)
    {
        return banktest::ProgramRequest(terminal, type, code, "EMP00001", fields, nid);
    }
    // The module, started to die at the crash point, dies there (kill -9) and starts again on the
    // tree it left, with a new core.
    void KilledThenStartedAgain()
    {
        int code = -1;
        ASSERT_TRUE(module_.Wait(60, &code)) << "the module did not reach the crash point\n" << host_.Out();
        EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
        core_.reset();
        ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    // The module started to die at the crash point (a 3 s answer time-out), the terminal's sale
    // approved and its cancellation by reference (58) approved: their NSUs and the log date.
    void StartWithAnApproved58(const std::string& point, std::string* nsu, std::string* mmdd, std::string* cancellation)
    {
        ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030", "0200 approve", "0420 approve"}, 3,
                                      kHostKey + std::string("00"), {std::string(kCrashPointVariable) + "=" + point}));
        ASSERT_NO_FATAL_FAILURE(OpenCompany());
        ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(nsu, mmdd));
        ASSERT_NO_FATAL_FAILURE(ApprovedCancellationByReference(*nsu, *mmdd, cancellation));
    }
    static std::vector<uint8_t> CreditSale(const char* terminal)
    {
        return Request(terminal, 1, 48, {"000000002000", "5500000000000004=29121010000"});
    }
    // A swiped credit sale (code 48: no field 2, the card number only in the track).
    static std::vector<uint8_t> SwipedSale(const char* terminal)
    {
        return Request(terminal, 1, 48, {"000000002000", std::string(kSwipedTrack)});
    }
    // TERM0001's undo (message type 2) of its transaction of the code sent with key byte 1.
    static std::vector<uint8_t> UndoRequest(uint8_t code = 48)
    {
        coresim::RequestHeader h;
        h.type = 2;
        h.code = code;
        h.terminalId = "TERM0001";
        h.terminalNumber = "012";
        h.company = "EMP00001";
        h.nid = 2;
        return coresim::BuildRequest(h, {});
    }
    // A swiped pre-authorisation of TERM0001 (code 18, kind 0), approved: its NSU and log date.
    void ApprovedPreAuthorisation(std::string* nsu, std::string* mmdd)
    {
        Send(Request("TERM0001", 1, 18, {"0", kSwipedTrack, "", "000000002000", ""}));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        ASSERT_EQ(r.result, 0) << coresim::FormatReply(r);
        *nsu = LastField("0200", 11);
        *mmdd = LastField("0200", 13);
        ASSERT_EQ(nsu->size(), 6u) << host_.Out();
    }
    // A swiped sale of TERM0001, approved: its NSU and log date.
    void ApprovedSwipedSale(std::string* nsu, std::string* mmdd)
    {
        Send(SwipedSale("TERM0001"));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        ASSERT_EQ(r.result, 0);
        *nsu = LastField("0200", 11);
        *mmdd = LastField("0200", 13);
        ASSERT_EQ(nsu->size(), 6u) << host_.Out();
    }
    // TERM0001's cancellation by reference (58) of its sale nsu of mmdd.
    void CancelByReference(const std::string& nsu, const std::string& mmdd)
    {
        Send(Request("TERM0001", 1, 58, {mmdd + nsu + "21", "000000002000", nsu}));
    }
    // The same, approved: its NSU.
    void ApprovedCancellationByReference(const std::string& nsu, const std::string& mmdd, std::string* cancellation)
    {
        CancelByReference(nsu, mmdd);
        coresim::DecodedReply c;
        ASSERT_TRUE(Next(&c)) << module_.Err() << host_.Out();
        ASSERT_EQ(c.result, 0) << coresim::FormatReply(c);
        *cancellation = LastField("0200", 11);
    }
    static constexpr char kSwipedTrack[] = "4539871234567891=29121010000";
    static constexpr char kSwipedCard[] = "4539871234567891";
    // The reversal's track: the card number, '=' and '0' up to 37 characters.
    static constexpr char kSwipedReversalTrack[] = "4539871234567891=00000000000000000000";
    // Every file of the tree as it stands, audit records deciphered: what a reader of the disk sees.
    std::string TreeText()
    {
        ScramblerConstants k;
        char why[256];
        const bool keys = LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why) == 0;
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(inst_.base)) {
            if (!entry.is_regular_file()) continue;
            const std::string data = nvtest::ReadFile(entry.path().string());
            all += data;
            if (keys && entry.path().parent_path().filename() == "audit") {
                std::vector<fwtest::AuditRecord> records;
                audittest::ParseAuditRecords(data, k, &records);
                for (const auto& r : records) all += r.data;
            }
        }
        return all;
    }
    void ExpectNoClearCardData()
    {
        const std::string tree = TreeText();
        EXPECT_EQ(tree.find(kSwipedCard), std::string::npos) << "the card number in the clear under the tree";
        EXPECT_EQ(tree.find("=29121010000"), std::string::npos) << "the track in the clear under the tree";
    }
    // Reads the record until done says it is there (the module writes it meanwhile).
    template <typename Done>
    void ReadRecordUntil(const std::string& nsu, const std::string& mmdd, uint8_t* main, uint8_t* complement,
                         Done done, double seconds = 30)
    {
        const double until = e2e::NowSeconds() + seconds;
        do {
            ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, mmdd, main, complement));
            if (done()) return;
            usleep(20000);
        } while (e2e::NowSeconds() < until);
    }
    // The complement still holds the enciphered card number (the marker and a copy not zeroed).
    static bool CardCopyKept(const uint8_t* complement)
    {
        if (complement[kCompCardMarker] != '*') return false;
        for (size_t i = 0; i < kLogCardWidth; ++i)
            if (complement[kCompCard + i]) return true;
        return false;
    }
    static std::string CardOf(const uint8_t* main)
    {
        return std::string(reinterpret_cast<const char*>(main + kLogCard), strnlen(reinterpret_cast<const char*>(main + kLogCard), 19));
    }
    // All the texts of a reply's items.
    static std::string ItemsText(const coresim::DecodedReply& r)
    {
        std::string all;
        for (const auto& i : r.items) all += i.data + "\n";
        return all;
    }
    // The value of a field of the last request of the MTI that the host printed.
    std::string LastField(const std::string& mti, int bit)
    {
        const std::string out = host_.Out();
        const size_t frame = out.rfind(" mti=" + mti + " fields=");
        if (frame == std::string::npos) return "";
        const std::string tag = "  field " + std::to_string(bit) + " \"";
        const size_t next = out.find("\nframe ", frame);
        const size_t at = out.find(tag, frame);
        if (at == std::string::npos || (next != std::string::npos && at > next)) return "";
        const size_t start = at + tag.size();
        return out.substr(start, out.find('"', start) - start);
    }
    // Checks fields of the last request of the MTI that the host printed against their expected
    // values (the card fields are masked there: a rule's match= checks those on the wire).
    void ExpectFields(const std::string& mti, const std::vector<std::pair<int, std::string>>& expected)
    {
        for (const auto& [bit, value] : expected) EXPECT_EQ(LastField(mti, bit), value) << mti << " field " << bit;
    }
    // The 0420's track: the card number, '=' and '0' up to 37 characters.
    static std::string ReversalTrack(const std::string& card) { return card + "=" + std::string(36 - card.size(), '0'); }
    static int MinuteOfDay()
    {
        const time_t now = time(nullptr);
        struct tm t;
        localtime_r(&now, &t);
        return t.tm_hour * 60 + t.tm_min;
    }
    // The 0420's field 11: the module's reversal counter, which starts at 980000 plus the hour x 60
    // plus the minute of the module's start and grows by one a reversal; sent is how many 0420s
    // went before this one.
    // The last 0420's field 11 is the sent-th value of the counter since the module's start: the
    // counter started at 980000 + a minute of the run, or, when an earlier run of the day had sent
    // up to earlierLast (0: none), at the next value after it.
    void ExpectReversalCounter(int sent, int earlierLast = 0)
    {
        const std::string field11 = LastField("0420", 11);
        ASSERT_EQ(field11.size(), 6u) << host_.Out();
        const int first = std::atoi(field11.c_str()) - sent;
        EXPECT_GT(first, earlierLast) << field11;
        if (earlierLast != 0 && first == earlierLast + 1) return;
        const int minute = first - 980000;
        const int now = MinuteOfDay();
        if (now < startMinute_) return;  // midnight passed meanwhile
        EXPECT_GE(minute, startMinute_) << field11;
        EXPECT_LE(minute, now) << field11;
    }
    // A record the program wrote, read back as the module reads it.
    void ReadRecord(const std::string& nsu, const std::string& mmdd, uint8_t* main, uint8_t* complement)
    {
        ScramblerConstants k;
        char why[256];
        ASSERT_EQ(LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why), 0) << why;
        ASSERT_EQ(SetBaseDirectory(inst_.base.c_str()), NV_SUCCESS);
        // The record key is this tree's (an earlier test's tree may have left its key loaded).
        ForgetRecordKeyForTest();
        ResetTransactionLogForTest();
        SetTransactionLogScramblers(k);
        ASSERT_EQ(DefineBankLog(), 0);
        const int read = read_log_record("EMP00001", main, complement, nsu.c_str(), mmdd.c_str());
        ResetTransactionLogForTest();
        ForgetRecordKeyForTest();
        ResetBaseDirectoryForTest();
        ASSERT_EQ(read, 0);
    }
    // The texts of the program's audit records, one a line (a record being written at the moment
    // of reading is left for the next look).
    std::string AuditText()
    {
        ScramblerConstants k;
        char why[256];
        if (LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why) != 0) return "";
        std::string all;
        for (const std::string& name : fwtest::ListDir(inst_.base + "/audit")) {
            std::vector<fwtest::AuditRecord> records;
            audittest::ParseAuditRecords(nvtest::ReadFile(inst_.base + "/audit/" + name), k, &records);
            for (const auto& r : records) all += r.data + "\n";
        }
        return all;
    }
    // Waits until an audit record of the program holds the text.
    bool Audited(const std::string& text, double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            if (AuditText().find(text) != std::string::npos) return true;
            usleep(50000);
        }
        return false;
    }
    // The records of the mirror log's day files: operation, module id, company and NSU of each.
    struct MirrorEntry {
        int operation;
        int moduleId;
        std::string company;
        std::string nsu;
    };
    std::vector<MirrorEntry> MirrorRecords(std::string* all = nullptr)
    {
        std::vector<MirrorEntry> out;
        const std::string dir = inst_.base + "/espelho.log";
        if (!std::filesystem::is_directory(dir)) return out;
        for (const std::string& name : fwtest::ListDir(dir)) {
            const std::string data = nvtest::ReadFile(dir + "/" + name);
            if (all) *all += data;
            size_t at = 0;
            while (at + 68 <= data.size()) {
                auto u16 = [&](size_t o) { return int(uint8_t(data[at + o])) | int(uint8_t(data[at + o + 1])) << 8; };
                const size_t length = size_t(u16(0)) + 2;
                if (length < 68 || at + length > data.size()) break;
                out.push_back({u16(4), u16(8), data.substr(at + 54, 8), data.substr(at + 62, 6)});
                at += length;
            }
        }
        return out;
    }
    // Waits until the mirror log holds a record of the operation and NSU.
    bool Mirrored(int operation, const std::string& nsu, double seconds = 60)
    {
        const double end = e2e::NowSeconds() + seconds;
        while (e2e::NowSeconds() < end) {
            for (const MirrorEntry& e : MirrorRecords())
                if (e.operation == operation && e.nsu == nsu) return true;
            usleep(20000);
        }
        return false;
    }
    static const coresim::ReplyItem* Item(const coresim::DecodedReply& r, char tag)
    {
        for (const auto& i : r.items)
            if (i.tag == tag) return &i;
        return nullptr;
    }

    e2e::ChildProcess host_;
    int startMinute_ = 0;
    bool withoutModuleBlock_ = false;  // the company record Start writes has no block of module 21
};

TEST_F(BankSaleEndToEnd, OpeningThenAnApprovedCreditSale)
{
    // The installation exports its transactions through the mirror log.
    testinst::WriteFile(inst_.base + "/config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=1\n");
    // After its approval the host probes the sale, which waits for the terminal's confirmation.
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve probe=100"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    ASSERT_TRUE(HostSaw("answer mti=0210 code=00"));
    const std::string nsu = LastField("0200", 11);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();
    EXPECT_EQ(r.terminalId, "TERM0001");
    EXPECT_EQ(r.result, 0);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].tag, 'D');
    EXPECT_EQ(r.items[0].data, "Transacao OK    ");
    const coresim::ReplyItem* h = Item(r, 'H');
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->data.size(), 85u);
    EXPECT_EQ(h->data.substr(0, 2), "00");
    EXPECT_EQ(h->data.substr(2, 4), LastField("0200", 13));
    EXPECT_EQ(h->data.substr(6, 6), LastField("0200", 12));
    EXPECT_EQ(h->data.substr(12, 9), "000000002") << "the host reference after the sign-on's";
    EXPECT_EQ(h->data.substr(21, 15), kEstablishment);
    EXPECT_EQ(h->data.substr(77, 6), nsu);
    EXPECT_EQ(h->data.substr(83, 2), "21");
    const coresim::ReplyItem* z = Item(r, 'Z');
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->data.substr(4), nsu + "21");
    EXPECT_EQ(z->data.substr(0, 4), LastField("0200", 13)) << "the log date";
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=77 nsu=" + nsu)) << host_.Out();
    // One sign-on only: the host listed no changed table.
    EXPECT_EQ(Count(host_.Out(), " mti=0800 fields="), 1u) << host_.Out();

    // The sale's record reached the mirror log when it was written and again with the answer,
    // under the module's id and the company, and without the card number in the clear.
    EXPECT_TRUE(Mirrored(0, nsu)) << module_.Err();
    EXPECT_TRUE(Mirrored(1, nsu)) << module_.Err();
    std::string files;
    for (const MirrorEntry& e : MirrorRecords(&files)) {
        if (e.nsu != nsu) continue;
        EXPECT_EQ(e.moduleId, 21);
        EXPECT_EQ(e.company, "EMP00001");
    }
    EXPECT_EQ(files.find("5500000000000004"), std::string::npos);
}

// The module reads no block of its own in the company record: a record of version 272 that the core
// wrote without one opens the terminal, signs on and serves a credit sale.
TEST_F(BankSaleEndToEnd, ACompanyRecordWithoutTheModulesBlockOpensAndSells)
{
    withoutModuleBlock_ = true;
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve"}));
    const std::string record = nvtest::ReadFile(inst_.base + "/config/EMP00001.cnf");
    ASSERT_EQ(record.size(), 688u);
    EXPECT_EQ(uint8_t(record[0]) | uint8_t(record[1]) << 8, 272);
    EXPECT_EQ(record.substr(436, 15), std::string(15, '\0'));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    EXPECT_EQ(Count(host_.Out(), " mti=0800 fields="), 1u) << host_.Out();
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    EXPECT_EQ(r.result, 0);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].data, "Transacao OK    ");
    EXPECT_TRUE(HostSaw("answer mti=0210 code=00")) << host_.Out();
    EXPECT_EQ(LastField("0200", 3), "003000");
}

TEST_F(BankSaleEndToEnd, DeclinedSaleAnsweredTwiceGetsOneReply)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 decline 51 copies=2 times=1", "0200 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err();
    EXPECT_EQ(r.terminalId, "TERM0001");
    EXPECT_EQ(r.result, 51);
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].data, "51 Excede Limite");
    ASSERT_TRUE(HostSaw("sent mti=0210", 2)) << host_.Out();
    // The next terminal's sale is the next reply: the second 0210 answered nobody.
    Send(CreditSale("TERM0002"));
    coresim::DecodedReply next;
    ASSERT_TRUE(Next(&next)) << module_.Err();
    EXPECT_EQ(next.terminalId, "TERM0002");
    EXPECT_EQ(next.result, 0);
}

TEST_F(BankSaleEndToEnd, SilentHostGetsTheSaleRefusedAndReversedUntilItAnswers)
{
    // Only a 0420 with the sale's track and amount is approved.
    ASSERT_NO_FATAL_FAILURE(Start({"0200 silent", "0420 silent times=1",
                                   "0420 approve match=35:" + ReversalTrack("5500000000000004") +
                                       " match=4:000000002000",
                                   "0420 decline 12"},
                                  2));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r, 60)) << module_.Err();
    EXPECT_EQ(r.result, 83);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "Servico indisp.");
    EXPECT_EQ(r.items[1].tag, 'H');
    EXPECT_EQ(r.items[1].data, "S0" + std::string(83, '0'));
    const std::string nsu = LastField("0200", 11);
    const std::string mmdd = LastField("0200", 13);
    // The reversal goes at the time-out and again at its own, until the host answers it.
    ASSERT_TRUE(HostSaw("answer mti=0430", 1, 60)) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 2u) << host_.Out();
    EXPECT_TRUE(HostSaw("answer mti=0430 code=00", 1, 1)) << host_.Out();
    ExpectReversalCounter(1);
    ExpectFields("0420", {{3, "003000"}, {4, "000000002000"}, {13, mmdd}, {39, "78"},
                          {90, "0200" + nsu + mmdd + std::string(28, '0')}});
    // Once answered it is not sent again: two more sales time out (and are reversed, their 0430s
    // seen) without another 0420 of the first one.
    for (int marker = 1; marker <= 2; ++marker) {
        SCOPED_TRACE(marker);
        Send(CreditSale("TERM0002"));
        coresim::DecodedReply refused;
        ASSERT_TRUE(Next(&refused, 60)) << module_.Err();
        EXPECT_EQ(refused.result, 83);
        ASSERT_TRUE(HostSaw("answer mti=0430", size_t(1 + marker), 60)) << host_.Out();
    }
    const std::string original = "0200" + nsu + mmdd + std::string(28, '0');
    size_t ofTheFirst = 0, others = 0;
    for (const std::string& frame : nvtest::Frames(host_.Out(), "0420"))
        (nvtest::FrameField(frame, 90) == original ? ofTheFirst : others) += 1;
    EXPECT_EQ(ofTheFirst, 2u) << host_.Out();
    EXPECT_EQ(others, 2u) << "one reversal of each later sale\n" << host_.Out();
}

// The host's answer must be its request's (0210 for an 0200): a 9010, an 0410 or an 0810 carrying
// the sale's fields 11 and 42 is told in the audit trail and not taken; the sale times out, its
// terminal is told the service is unavailable and it is reversed once.
TEST_F(BankSaleEndToEnd, AnAnswerOfAnotherMtiIsNotTakenAndTheSaleTimesOut)
{
    const std::vector<std::string> wrong = {"9010", "0410", "0810"};
    std::vector<std::string> rules;
    for (const std::string& mti : wrong) rules.push_back("0200 approve mti=" + mti + " times=1");
    ASSERT_NO_FATAL_FAILURE(Start(rules, 2));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::vector<std::string> originals;
    for (size_t i = 0; i < wrong.size(); ++i) {
        SCOPED_TRACE(wrong[i]);
        Send(CreditSale("TERM0001"));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r, 60)) << module_.Err();
        ASSERT_TRUE(HostSaw("answer mti=" + wrong[i] + " code=00")) << host_.Out();
        EXPECT_EQ(r.result, 83);
        ASSERT_FALSE(r.items.empty());
        EXPECT_EQ(r.items[0].data, "Servico indisp.");
        const std::string nsu = LastField("0200", 11);
        ASSERT_EQ(nsu.size(), 6u) << host_.Out();
        EXPECT_TRUE(Audited("Resposta " + wrong[i] + " nao responde ao pedido 0200: descartada (E:EMP00001 NSU:" + nsu))
            << module_.Err();
        originals.push_back("0200" + nsu + LastField("0200", 13) + std::string(28, '0'));
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", i + 1, 60)) << host_.Out();
    }
    // Each sale was reversed once, and no wrong answer was confirmed.
    for (const std::string& original : originals) {
        size_t reversals = 0;
        for (const std::string& frame : nvtest::Frames(host_.Out(), "0420"))
            reversals += nvtest::FrameField(frame, 90) == original;
        EXPECT_EQ(reversals, 1u) << original << "\n" << host_.Out();
    }
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
}

// A closed company still takes transactions: after the terminal's close a credit sale leaves as an
// 0200 of processing code "003000", routed by "00" and its NSU, with fields 7, 11, 12 and 13 as its
// log record holds them, entry mode "028" and no PIN block; unanswered, the record stays sent.
TEST_F(BankSaleEndToEnd, AfterACloseACreditSaleLeavesAsLogged)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 silent"}, 90));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(Request("TERM0001", 1, 2));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err();
    ASSERT_FALSE(r.items.empty());
    EXPECT_EQ(r.items[0].data, "Terminal Fechado");
    Send(CreditSale("TERM0001"));
    ASSERT_TRUE(HostSaw("silent mti=0200")) << host_.Out() << module_.Err();
    const std::string out = host_.Out();
    const size_t at = out.rfind(" mti=0200 fields=");
    const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
    EXPECT_EQ(line.find(",52,"), std::string::npos) << line;
    EXPECT_EQ(LastField("0200", 3), "003000");
    EXPECT_EQ(LastField("0200", 22), "028");
    const std::string nsu = LastField("0200", 11), field7 = LastField("0200", 7);
    ASSERT_EQ(nsu.size(), 6u) << out;
    ASSERT_EQ(field7.size(), 10u) << out;
    EXPECT_NE(line.find("routing=\"00" + nsu), std::string::npos) << line;

    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, field7.substr(0, 4), main, complement));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogNsu), 6), nsu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(main + kLogTime), 6), field7.substr(4));
    EXPECT_EQ(LastField("0200", 12), field7.substr(4));
    EXPECT_EQ(LastField("0200", 13), field7.substr(0, 4));
    EXPECT_EQ(main[kLogState], kTrnSent) << "the host never answered";
}

// An approved sale's reply carries its receipt right after the 'D' item; the terminal's
// confirmation (message type 128) sends the host a "0202" (frame kind 1, routed by the terminal
// id) and finishes the record; a second confirmation sends nothing.
TEST_F(BankSaleEndToEnd, AnApprovedSaleCarriesItsReceiptAndIsConfirmedOnce)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve set=38:Q1W2E3"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    EXPECT_EQ(r.result, 0);
    ASSERT_GE(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].tag, 'D');
    EXPECT_EQ(r.items[1].tag, 'I') << "the receipt follows the text";
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13), time = LastField("0200", 12);
    ASSERT_EQ(nsu.size(), 6u);
    // The receipt: the card's last four digits and the amount the terminal asked for.
    const std::string receipt = ItemsText(r);
    EXPECT_NE(receipt.find("CARTAO: 0004 "), std::string::npos) << receipt;
    EXPECT_NE(receipt.find("20,00"), std::string::npos) << receipt;

    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
    // The sale's own values and the host's code; a swiped card's confirmation carries no field 2.
    ExpectFields("0202", {{2, ""}, {3, "003000"}, {4, "000000002000"}, {11, nsu}, {12, time}, {13, mmdd},
                          {38, "Q1W2E3"}, {90, ""}});
    const std::string out = host_.Out();
    const size_t at = out.find(" mti=0202 fields=");
    const std::string line = out.substr(out.rfind('\n', at) + 1, at - out.rfind('\n', at) - 1);
    EXPECT_NE(line.find("frame kind=1 "), std::string::npos) << line;
    EXPECT_NE(line.find("routing=\"TERM0001"), std::string::npos) << line;
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    const double until = e2e::NowSeconds() + 30;
    do {
        ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, mmdd, main, complement));
        if (main[kLogState] == kTrnFinished) break;
        usleep(20000);
    } while (e2e::NowSeconds() < until);
    EXPECT_EQ(main[kLogState], kTrnFinished);

    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    // A later sale, answered, bounds the look: no second 0202 came before it or with it.
    Send(CreditSale("TERM0002"));
    coresim::DecodedReply marker;
    ASSERT_TRUE(Next(&marker)) << module_.Err() << host_.Out();
    EXPECT_EQ(marker.terminalId, "TERM0002");
    ASSERT_TRUE(HostSaw("answer mti=0210 code=00", 2)) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 1u) << host_.Out();
}

// The terminal's chip pre-check (code 21) is answered by the module from the company's installed
// tables: a typed card and a card in no range are refused, the installed credit card gets its
// records; nothing reaches the host.
TEST_F(BankSaleEndToEnd, APreCheckIsAnsweredFromTheInstalledTablesAlone)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    const size_t frames = Count(host_.Out(), " mti=");
    struct Case {
        std::vector<std::string> fields;
        const char* text;  // the refusal, or nullptr for an answer with records
        const char* code;
    } cases[] = {
        {{"1", "5500000000000004"}, "Modo Entrada Inv", "S4"},
        {{"1", "9900000000000000=2912201000"}, "Cartao nao configurado pelo Dravonel", "FF"},
        {{"0", "5500000000000004=29121010000"}, nullptr, nullptr},  // "0": a credit card
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields[1]);
        Send(Request("TERM0001", 1, 21, c.fields));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err();
        ASSERT_FALSE(r.items.empty()) << coresim::FormatReply(r);
        if (c.text) {
            EXPECT_NE(r.result, 0);
            EXPECT_EQ(r.items[0].data, c.text) << coresim::FormatReply(r);
            ASSERT_GE(r.items.size(), 2u);
            EXPECT_EQ(r.items[1].data.substr(0, 2), c.code);
        } else {
            EXPECT_EQ(r.result, 0) << coresim::FormatReply(r);
            EXPECT_EQ(r.items[0].tag, '1') << coresim::FormatReply(r);
            EXPECT_EQ(r.items[0].data.substr(0, 4), "0021");
        }
    }
    // A sale after them, answered, bounds the look: its 0200 is the first frame since the opening.
    Send(CreditSale("TERM0001"));
    coresim::DecodedReply sale;
    ASSERT_TRUE(Next(&sale)) << module_.Err() << host_.Out();
    ASSERT_TRUE(HostSaw(" mti=0200 fields=")) << host_.Out();
    const std::string out = host_.Out();
    EXPECT_EQ(Count(out, " mti=0200 fields="), 1u) << out;
    EXPECT_EQ(Count(out.substr(0, out.find(" mti=0200 fields=")), " mti="), frames) << out;
}

// Two companies whose installed BIN table cannot be used: random bytes, and an item that is no
// BIN range. Each file is told once - one operator message and one audit line naming the file and
// the reason - through the openings, sales and pre-check that meet it; the terminals open (the
// sign-on can bring the tables) and their sales are told there is no table. A load at a
// terminal's request then installs the host's tables and the next sale is approved.
TEST_F(BankSaleEndToEnd, UnusableInstalledBinTablesAreToldOnceAndTheSalesRefusedUntilALoad)
{
    std::string junk(600, '\0');
    uint32_t seed = 5;
    for (char& c : junk) {
        seed = seed * 1103515245u + 12345u;
        c = char(seed >> 16);
    }
    testinst::WriteFile(inst_.base + "/config/dravonel/EMP00001/TAB062BINS.ini", junk);
    const std::string second = inst_.base + "/config/dravonel/EMP00002/";
    std::filesystem::create_directories(second);
    testinst::WriteFile(second + "TAB062BINS.ini", "[geral]\nNumeroBins=1\n[bins]\nitem_1=ZZZZ\n");
    testinst::WriteFile(second + "TAB063PARAMS.ini",
                        "[geral]\nNumeroParams=1\n[params]\nitem_1=010CN0200003000Credito a vista\n");
    WriteBuiltInBrands();
    const std::string stamp = "2026020202";
    ASSERT_NO_FATAL_FAILURE(Start(
        {"0200 approve", "0800 approve match=70:061 set=62:999284" + std::string("1") + std::string(280, 'A'),
         "0800 approve match=70:062 set=62:" + Escaped(Block(62, stamp, true, {Bin("550000", "559999", 'C', 'N', "010")})),
         "0800 approve match=70:063 set=62:" +
             Escaped(Block(63, stamp, true, {Product("0048", "003000", "CREDITO A VISTA")})),
         "0800 approve match=70:064 set=62:" + Escaped(Block(64, stamp, true, {Message("01", "SENHA INVALIDA")})),
         "0800 approve match=70:065 set=62:" + Escaped(Block(65, stamp, true, {Brand("101", "HOST UM")}))}));
    coresim::CompanyRecord record;
    record.code = "EMP00002";
    record.moduleId = 21;
    ASSERT_EQ(coresim::WriteCompanyRecord(record), NV_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    auto ask = [&](const char* terminal, const char* company, uint8_t code, const std::vector<std::string>& fields) {
        Send(banktest::ProgramRequest(terminal, 1, code, company, fields));
        coresim::DecodedReply r;
        EXPECT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        EXPECT_EQ(r.terminalId, terminal);
        return r;
    };
    coresim::DecodedReply opened = ask("TERM0002", "EMP00002", 1, {});
    ASSERT_FALSE(opened.items.empty());
    EXPECT_EQ(opened.items[0].data, "Terminal Aberto");
    ASSERT_TRUE(HostSaw("answer mti=0810 code=00", 2)) << host_.Out();
    ASSERT_FALSE(ask("TERM0003", "EMP00001", 1, {}).items.empty());

    const std::vector<std::string> sale = {"000000002000", "5500000000000004=29121010000"};
    const std::vector<std::string> precheck = {"0", "5500000000000004=29121010000"};
    struct Case {
        const char* terminal;
        const char* company;
        uint8_t code;
        const std::vector<std::string>* fields;
    } cases[] = {
        {"TERM0001", "EMP00001", 48, &sale},     {"TERM0003", "EMP00001", 48, &sale},
        {"TERM0001", "EMP00001", 21, &precheck}, {"TERM0002", "EMP00002", 48, &sale},
        {"TERM0002", "EMP00002", 21, &precheck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.terminal) + " " + std::to_string(c.code));
        const coresim::DecodedReply r = ask(c.terminal, c.company, c.code, *c.fields);
        EXPECT_EQ(r.result, 255);
        ASSERT_EQ(r.items.size(), 2u) << coresim::FormatReply(r);
        EXPECT_EQ(r.items[0].data, "Nao ha tabela definida");
        EXPECT_EQ(r.items[1].data.substr(0, 2), "FF");
    }
    EXPECT_EQ(Count(host_.Out(), " mti=0200 fields="), 0u) << host_.Out();

    const std::string told[] = {
        "config/dravonel/EMP00001/TAB062BINS.ini: Tabela 062BINS da empresa EMP00001 recusada: sem [geral] NumeroBins",
        "config/dravonel/EMP00002/TAB062BINS.ini: Tabela 062BINS da empresa EMP00002 recusada: "
        "[bins] item_1 nao comeca por uma faixa de BIN NNNNNN-NNNNNN",
    };
    std::string messages;
    for (const coresim::OperatorMessage& m : coresim::TakeOperatorMessages()) messages += m.text + "\n";
    for (const std::string& text : told) {
        EXPECT_EQ(Count(messages, text), 1u) << messages;
        ASSERT_TRUE(Audited(text));
        EXPECT_EQ(Count(AuditText(), text), 1u);
    }

    // The terminal's load brings the host's tables: the sale goes to the host and is approved.
    Send(Request("TERM0001", 1, 240, {"31"}));
    coresim::DecodedReply loaded;
    do {
        ASSERT_TRUE(Next(&loaded)) << module_.Err() << host_.Out();
        ASSERT_FALSE(loaded.items.empty());
    } while (loaded.items[0].data == "Aguarde processamento");
    EXPECT_EQ(loaded.items[0].data, "CARGA DE TABELAS CONCLUIDA") << coresim::FormatReply(loaded);
    const coresim::DecodedReply approved = ask("TERM0001", "EMP00001", 48, sale);
    EXPECT_EQ(approved.result, 0) << coresim::FormatReply(approved);
    ASSERT_FALSE(approved.items.empty());
    EXPECT_EQ(approved.items[0].data, "Transacao OK    ");
}

// A day file of the log that the start-up cannot read (made a folder here, as a failing disk
// leaves a file that no longer opens): the operator hears of it with the day, and, the tree's log
// being the log folder itself, whose day files hold every company's records, that the day is every
// company's (never the folder's placeholder code).
TEST_F(BankSaleEndToEnd, ADayFileTheStartCannotReadIsToldWithItsDay)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    core_.reset();
    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
    ASSERT_EQ(code, 0) << module_.Err();
    const std::string day = inst_.base + "/log/LOG_" + mmdd + ".bsl";
    ASSERT_TRUE(std::filesystem::is_regular_file(day)) << day;
    std::filesystem::rename(day, day + ".copia");
    std::filesystem::create_directory(day);
    coresim::TakeOperatorMessages();  // the first run's

    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    const std::string told = " na leitura da LOG (todas as empresas, dia " + mmdd +
                             "): desfazimentos devidos nao recuperados; nova tentativa a seguir";
    std::string messages;
    for (const double end = e2e::NowSeconds() + 20; messages.find(told) == std::string::npos && e2e::NowSeconds() < end;
         usleep(20000))
        for (const coresim::OperatorMessage& m : coresim::TakeOperatorMessages()) messages += m.text + "\n";
    const size_t at = messages.find(told);
    ASSERT_NE(at, std::string::npos) << messages << module_.Err();
    const size_t line = messages.rfind('\n', at);
    EXPECT_EQ(messages.substr(line == std::string::npos ? 0 : line + 1, 6), "Erro -") << messages;
    EXPECT_EQ(Count(messages, told), 1u) << messages;
    EXPECT_EQ(messages.find("xxxxxxxx"), std::string::npos) << messages;
}

// The sign-on answer names tables 063 and 065 as changed: the module loads them one 0800 after
// the other (063 from the start key, then 065 in a block of three brands and one of two); the
// brand table installed holds the eight built-in brands, then the host's.
TEST_F(BankSaleEndToEnd, ASignOnAnswerLoadsTheTablesItNamesChanged)
{
    WriteBuiltInBrands();
    const std::string stamp = "2026020202";
    ASSERT_NO_FATAL_FAILURE(Start(
        {"0800 approve match=70:063 set=62:" +
             Escaped(Block(63, stamp, true, {Product("0048", "003000", "CREDITO A VISTA")}, -1, "006")),
         "0800 approve match=70:065 times=1 set=62:" +
             Escaped(Block(65, stamp, false, {Brand("101", "HOST UM"), Brand("102", "HOST DOIS"),
                                              Brand("103", "HOST TRES")})),
         "0800 approve match=70:065 set=62:" +
             Escaped(Block(65, stamp, true, {Brand("104", "HOST QUATRO"), Brand("105", "HOST CINCO")}))},
        30, kHostKey + std::string("02") + "063" + stamp + "065" + stamp));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    ASSERT_TRUE(HostSaw(" mti=0800 fields=", 4)) << host_.Out() << module_.Err();
    const std::string out = host_.Out();
    std::vector<std::string> codes, keys;
    for (size_t at = out.find(" mti=0800 fields="); at != std::string::npos;
         at = out.find(" mti=0800 fields=", at + 1)) {
        const size_t next = out.find(" mti=0800 fields=", at + 1);
        const std::string frame = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        auto field = [&](int bit) {
            const std::string tag = "  field " + std::to_string(bit) + " \"";
            const size_t f = frame.find(tag);
            if (f == std::string::npos) return std::string();
            const size_t start = f + tag.size();
            return frame.substr(start, frame.find('"', start) - start);
        };
        codes.push_back(field(70));
        keys.push_back(field(62));
    }
    ASSERT_EQ(codes, (std::vector<std::string>{"001", "063", "065", "065"})) << out;
    EXPECT_EQ(keys[1], "0000000000000");
    EXPECT_EQ(keys[3], stamp + "103") << "the stamp and the last brand of the first block";

    const std::string installed = inst_.base + "/config/dravonel/EMP00001/TAB065BANDEIRA.ini";
    std::string text;
    const double until = e2e::NowSeconds() + 30;
    while (e2e::NowSeconds() < until) {
        text = nvtest::ReadFile(installed);
        if (text.find("NumeroBandeira=10") != std::string::npos) break;
        usleep(20000);
    }
    EXPECT_NE(text.find("NumeroBandeira=10"), std::string::npos) << text;
    EXPECT_NE(text.find("item_1=\"001" + Pad("DRAVONEL", 30) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("item_9=\"" + Brand("104", "HOST QUATRO") + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("item_10=\"" + Brand("105", "HOST CINCO") + "\""), std::string::npos) << text;
}

// A terminal asks for the load of all five tables (code 240, "31"): 061 comes whole in one part
// numbered "999", 062, 063 and 065 in one block each, while the 064 block announces two messages
// and carries one. The terminal reads the waiting text after each part and, at the end, one failed
// table; a second terminal asking meanwhile is refused and the running load goes on.
TEST_F(BankSaleEndToEnd, ATerminalLoadWithAShortBlockEndsWithOneFailedTable)
{
    const std::string stamp = "2026020202";
    const std::string aid = std::string(280, 'A');
    WriteBuiltInBrands();
    // The answer to 062 comes late, so that the second request meets the load running.
    ASSERT_NO_FATAL_FAILURE(Start(
        {"0800 approve match=70:061 set=62:999284" + std::string("1") + aid,
         "0800 approve late=3000 match=70:062 set=62:" +
             Escaped(Block(62, stamp, true, {Bin("550000", "559999", 'C', 'N', "010")})),
         "0800 approve match=70:063 set=62:" +
             Escaped(Block(63, stamp, true, {Product("0048", "003000", "CREDITO A VISTA")})),
         "0800 approve match=70:064 set=62:" + Escaped(Block(64, stamp, true, {Message("01", "SENHA INVALIDA")}, 2)),
         "0800 approve match=70:065 set=62:" + Escaped(Block(65, stamp, true, {Brand("101", "HOST UM")}))}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(Request("TERM0001", 1, 240, {"31"}));
    coresim::DecodedReply first;
    ASSERT_TRUE(Next(&first)) << module_.Err() << host_.Out();
    ASSERT_EQ(first.terminalId, "TERM0001");
    ASSERT_FALSE(first.items.empty());
    ASSERT_EQ(first.items[0].data, "Aguarde processamento") << coresim::FormatReply(first);

    Send(Request("TERM0002", 1, 240, {"31"}));
    std::vector<coresim::DecodedReply> loader = {first}, other;
    while (loader.size() < 8) {
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        (r.terminalId == "TERM0001" ? loader : other).push_back(r);
        if (r.terminalId == "TERM0001" && (r.items.empty() || r.items[0].data != "Aguarde processamento")) break;
    }
    ASSERT_EQ(loader.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loader[i].result, 0);
        EXPECT_EQ(loader[i].code, 15);
        ASSERT_EQ(loader[i].items.size(), 1u) << coresim::FormatReply(loader[i]);
        EXPECT_EQ(loader[i].items[0].tag, 'D');
        EXPECT_EQ(loader[i].items[0].data, "Aguarde processamento");
        EXPECT_EQ(loader[i].length, 53u);
    }
    // Every reply of the load goes back to the terminal's slot and number of its request.
    for (const coresim::DecodedReply& r : loader) {
        EXPECT_EQ(r.version, 768) << "the request's slot";
        EXPECT_EQ(r.terminalNumber, "012");
        EXPECT_EQ(r.company, "EMP00001");
    }
    const coresim::DecodedReply& last = loader.back();
    EXPECT_EQ(last.result, 99);
    EXPECT_EQ(last.code, 12);
    ASSERT_FALSE(last.items.empty());
    EXPECT_EQ(last.items[0].data, "FALHOU A CARGA DE 1 TABELA(S)") << coresim::FormatReply(last);

    ASSERT_EQ(other.size(), 1u) << "the refusal came before the load ended";
    EXPECT_EQ(other[0].result, 255);
    ASSERT_EQ(other[0].items.size(), 2u) << coresim::FormatReply(other[0]);
    EXPECT_EQ(other[0].items[0].data, "Ha carga de tabelas em andamento.");
    EXPECT_EQ(other[0].items[1].tag, 'H');
    EXPECT_EQ(other[0].items[1].data.substr(0, 2), "99");

    EXPECT_TRUE(Audited("Tab064MSG com Tamanho errado"));
    // One 0800 per table, in order, and no second load started by the refused request.
    const std::string out = host_.Out();
    std::vector<std::string> codes;
    for (size_t at = out.find(" mti=0800 fields="); at != std::string::npos;
         at = out.find(" mti=0800 fields=", at + 1)) {
        const size_t f = out.find("  field 70 \"", at);
        codes.push_back(f == std::string::npos ? "" : out.substr(f + 12, 3));
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"001", "061", "062", "063", "064", "065"})) << out;
    // The complete tables are installed, the abandoned one is not.
    const std::string tables = inst_.base + "/config/dravonel/EMP00001/";
    EXPECT_NE(nvtest::ReadFile(tables + "TAB062BINS.ini").find("item_1=550000-559999CN010"), std::string::npos);
    EXPECT_NE(nvtest::ReadFile(tables + "TAB065BANDEIRA.ini").find("NumeroBandeira=8"), std::string::npos)
        << nvtest::ReadFile(tables + "TAB065BANDEIRA.ini");
    EXPECT_FALSE(nvtest::Exists(tables + "TAB064MSG.ini"));
}

// After an approved sale and its confirmation, a declined sale and a sale the host leaves
// unanswered (refused and reversed), nothing the module left holds the card number or its track
// in clear: every regular file of the tree as it lies on disk (log, mirror log, tables, tmp/ with
// the operator messages), the audit records deciphered, the module's standard output and error,
// and the replies the terminals got.
TEST_F(BankSaleEndToEnd, NoClearCardDataLeftAnywhere)
{
    const std::vector<std::string> secrets = {"5500000000000004", "5500000000000004=29121010000"};
    testinst::WriteFile(inst_.base + "/config/tarvo.ini", "[EspelhoLog]\nGeraEspelhoLog=1\n");
    ASSERT_NO_FATAL_FAILURE(
        Start({"0200 approve times=1", "0200 decline 05 times=1", "0200 silent", "0420 approve"}, 2));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::vector<coresim::DecodedReply> replies(3);
    Send(CreditSale("TERM0001"));
    ASSERT_TRUE(Next(&replies[0])) << module_.Err() << host_.Out();
    EXPECT_EQ(replies[0].result, 0);
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
    Send(CreditSale("TERM0002"));
    ASSERT_TRUE(Next(&replies[1])) << module_.Err() << host_.Out();
    EXPECT_EQ(replies[1].result, 5);
    Send(CreditSale("TERM0003"));
    ASSERT_TRUE(Next(&replies[2], 60)) << module_.Err() << host_.Out();
    EXPECT_EQ(replies[2].result, 83);
    ASSERT_TRUE(HostSaw("sent mti=0430")) << host_.Out();
    // The confirmed sale's record finished, then the module stopped: every file is complete.
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    const double until = e2e::NowSeconds() + 60;
    do {
        ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, mmdd, main, complement));
        if (main[kLogState] == kTrnFinished) break;
        usleep(20000);
    } while (e2e::NowSeconds() < until);
    EXPECT_EQ(main[kLogState], kTrnFinished);
    core_.reset();
    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code));
    EXPECT_EQ(code, 0) << module_.Err();

    ScramblerConstants k;
    char why[256];
    ASSERT_EQ(LoadScramblerConstants((inst_.base + "/etc/scramblers.key").c_str(), &k, why, sizeof why), 0) << why;
    size_t files = 0, auditRecords = 0;
    for (const std::string& rel : testinst::ListTree(inst_.base)) {
        struct stat st;
        if (rel.rfind("etc/", 0) == 0 || lstat((inst_.base + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;  // the installation's keys and settings; folders, queues
        ++files;
        if (rel.rfind("audit/", 0) == 0) {
            for (const fwtest::AuditRecord& r : fwtest::ReadAuditFile(inst_.base + "/" + rel, k)) {
                ++auditRecords;
                EXPECT_EQ(cardscan::ClearForm(r.data, secrets), "") << rel << ": " << r.data;
            }
            continue;
        }
        EXPECT_EQ(cardscan::ClearForm(nvtest::ReadFile(inst_.base + "/" + rel), secrets), "") << rel;
    }
    EXPECT_GT(files, 0u);
    EXPECT_GT(auditRecords, 0u);
    EXPECT_EQ(cardscan::ClearForm(module_.Out(), secrets), "") << "standard output\n" << module_.Out();
    EXPECT_EQ(cardscan::ClearForm(module_.Err(), secrets), "") << "standard error\n" << module_.Err();
    for (const coresim::DecodedReply& r : replies)
        EXPECT_EQ(cardscan::ClearForm(coresim::FormatReply(r), secrets), "") << coresim::FormatReply(r);
    EXPECT_FALSE(MirrorRecords().empty()) << "the mirror log was on";
}

TEST_F(BankSaleEndToEnd, AChipSaleSendsItsChipDataWithoutTheKeptTags)
{
    // The host approves only the sale whose field 55 is the chip data less the kept tags.
    const std::string sent = "9F2608" "1122334455667788" "9F3602" "0012" "9505" "0000008000";
    ASSERT_NO_FATAL_FAILURE(
        Start({"0200 approve match=55:" + sent, "0200 decline 05", "0202 silent match=2:5500000000000004"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    const std::string chip = sent.substr(0, 22) + "500C" "56495341204352454449544F" + sent.substr(22) +
                             "5F3401" "01" "5A08" "5500000000000004";
    char registers[16];
    std::snprintf(registers, sizeof registers, "01%03zu", chip.size());
    Send(Request("TERM0001", 1, 48,
                 {"000000002000", "5500000000000004=29122010000", std::string("DPCHIP:") + registers + chip}));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    ASSERT_TRUE(HostSaw("answer mti=0210 code=00")) << host_.Out();
    EXPECT_EQ(LastField("0200", 55).size(), sent.size()) << host_.Out();
    EXPECT_EQ(LastField("0200", 23), "001") << host_.Out();
    const std::string nsu = LastField("0200", 11);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {};
    uint8_t complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, LastField("0200", 13), main, complement));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(complement + kCompApplicationLabel), 12), "VISA CREDITO");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(complement + kCompCryptogram), 16), "1122334455667788");
    // The chip sale's confirmation carries the card number in field 2 (only that 0202 is named).
    Send(Request("TERM0001", 128, 48, {LastField("0200", 13) + nsu}));
    EXPECT_TRUE(HostSaw("silent mti=0202 rule=\"0202 silent match=2:5500000000000004\"")) << host_.Out();
}

// A swiped credit sale (code 48 has no field 2) that the host never answers: its reversal carries
// the card number of the track, '=' and '0' to 37 characters (the host approves only that field
// 35); while the reversal waits the record keeps the number enciphered (read back whole), once the
// 0430 came only the masked number stays. Nothing of the card is in the clear under the tree.
TEST_F(BankSaleEndToEnd, UnansweredSwipedSaleIsReversedWithTheTracksCard)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 silent", "0420 silent times=1",
                                   std::string("0420 approve match=35:") + kSwipedReversalTrack, "0420 decline 12"},
                                  3));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(SwipedSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r, 30)) << module_.Err();
    EXPECT_EQ(r.result, 83);
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();
    ASSERT_TRUE(HostSaw("silent mti=0420", 1, 30)) << host_.Out();

    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, mmdd, main, complement));
    EXPECT_EQ(CardOf(main), kSwipedCard) << "the enciphered copy reads back while the reversal waits";
    EXPECT_TRUE(CardCopyKept(complement));
    ExpectNoClearCardData();

    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out();
    EXPECT_NE(host_.Out().find(std::string("rule=\"0420 approve match=35:") + kSwipedReversalTrack), std::string::npos)
        << host_.Out();
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return !CardCopyKept(complement); }));
    EXPECT_FALSE(CardCopyKept(complement)) << "the copy goes with the reversal's answer";
    EXPECT_EQ(CardOf(main), "453987******7891");
    EXPECT_EQ(Count(host_.Out(), "answer mti=0430 code=12"), 0u) << host_.Out();
    ExpectNoClearCardData();
}

// The same sale approved and then not confirmed by its terminal (type 129): the 0420 carries the
// track's card number.
TEST_F(BankSaleEndToEnd, NotConfirmedSwipedSaleIsReversedWithTheTracksCard)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve",
                                   std::string("0420 approve match=35:") + kSwipedReversalTrack + " match=4:000000002000",
                                   "0420 decline 12"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(SwipedSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    EXPECT_EQ(r.result, 0);
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();
    Send(Request("TERM0001", 129, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw("answer mti=0430 ", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_TRUE(HostSaw("answer mti=0430 code=00", 1, 1)) << host_.Out();
    ExpectReversalCounter(0);
    ExpectFields("0420", {{3, "003000"}, {4, "000000002000"}, {13, mmdd}, {39, "78"},
                          {90, "0200" + nsu + mmdd + std::string(28, '0')}});
    ExpectNoClearCardData();
}

// An approved swiped sale: both copies of its receipt print the card's last four digits; the
// terminal's confirmation sends the 0202 with the code the host gave in field 38 and the host's
// reference (field 127 of its answer); a cancellation (code 54) with the same card, amount and
// NSU then goes to the host with the card number, and its approval marks the sale cancelled.
TEST_F(BankSaleEndToEnd, ApprovedSwipedSaleIsConfirmedThenCancelledWithItsCard)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve unset=62 set=38:A1B2C3",
                                   std::string("0400 approve match=2:") + kSwipedCard + " match=4:000000002000",
                                   "0400 decline 12"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(SwipedSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    EXPECT_EQ(r.result, 0);
    const std::string receipt = ItemsText(r);
    EXPECT_EQ(Count(receipt, "CARTAO: 7891 "), 2u) << receipt;
    EXPECT_EQ(receipt.find(kSwipedCard), std::string::npos);
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();

    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0202", 38), "A1B2C3") << host_.Out();
    ExpectFields("0202", {{3, "003000"}, {4, "000000002000"}, {11, nsu}, {12, LastField("0200", 12)}, {13, mmdd}});
    // The host's references count from 1: the sign-on's, then the sale's.
    EXPECT_EQ(LastField("0202", 127), "00000000002") << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    ASSERT_EQ(main[kLogState], kTrnFinished);
    EXPECT_EQ(CardOf(main), "453987******7891") << "a settled sale keeps the masked number only";

    Send(Request("TERM0001", 1, 54, {kSwipedTrack, "000000002000", nsu}));
    coresim::DecodedReply c;
    ASSERT_TRUE(Next(&c)) << module_.Err() << host_.Out();
    EXPECT_EQ(c.result, 0) << coresim::FormatReply(c);
    ASSERT_TRUE(HostSaw("answer mti=0410 code=00")) << host_.Out();
    EXPECT_NE(host_.Out().find(std::string("rule=\"0400 approve match=2:") + kSwipedCard), std::string::npos);
    // The cancellation's own NSU, its date, and the original's NSU (8 digits), date and time.
    const std::string cancelNsu = LastField("0400", 11);
    EXPECT_EQ(cancelNsu.size(), 6u);
    EXPECT_NE(cancelNsu, nsu);
    ExpectFields("0400", {{4, "000000002000"}, {13, mmdd},
                          {90, "020000" + nsu + mmdd + LastField("0200", 12) + std::string(20, '0')}});
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement,
                                            [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));
    EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation);
    ExpectNoClearCardData();
}

// The terminal undoes its approved swiped sale (message type 2, the next key byte): it is told at
// once, and the sale goes back to the host as one 0420 with the track's card, the sale's amount,
// NSU and date; its answer cancels the sale, which then keeps the masked number only.
TEST_F(BankSaleEndToEnd, AnUndoneSwipedSaleIsReversedWithItsCard)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve",
                                   std::string("0420 approve match=35:") + kSwipedReversalTrack + " match=4:000000002000",
                                   "0420 decline 12"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    Send(SwipedSale("TERM0001"));
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    ASSERT_EQ(r.result, 0);
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();

    Send(UndoRequest());
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err() << host_.Out();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_TRUE(HostSaw("answer mti=0430 ", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_TRUE(HostSaw("answer mti=0430 code=00", 1, 1)) << "the reversal carries the card\n" << host_.Out();
    ExpectReversalCounter(0);
    ExpectFields("0420", {{3, "003000"}, {4, "000000002000"}, {13, mmdd}, {39, "78"},
                          {90, "0200" + nsu + mmdd + std::string(28, '0')}});
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
        return main[kLogState] == kTrnCancelled && !CardCopyKept(complement);
    }));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    EXPECT_EQ(CardOf(main), "453987******7891");
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
    ExpectNoClearCardData();
}

// Extended warranty: a terminal of company EMP00002 sends its requests with "GAREST:1", and the
// module handles them for EMP00001 (garantiaestendida.ini). That terminal and EMP00001's own
// terminal may bear the same id (TERM0001 of each company), and the log's records of both lie
// under EMP00001. Each terminal's undo (a bare header under the company code it sends) is for its
// own last request: EMP00001's TERM0001 undoes its sale X, never the sale W of EMP00002's TERM0001
// that the warranty logged under EMP00001; EMP00002's TERM0001 undoes W. So with the module
// running, after a stop or a kill -9 and a start, and after a kill between a request's record and
// its terminal's note of it (W's, or X's sent after W), the start repairing the one entry the kill
// left.
class BankExtendedWarranty : public BankSaleEndToEnd {
protected:
    void UseWarranty()
    {
        testinst::WriteFile(inst_.base + "/config/tarvocfg.ini", "[Dravonel]\nBloqueiaGarest=0\n");
        testinst::WriteFile(inst_.base + "/config/garantiaestendida.ini", "[EMP00002]\nGAREST=EMP00001\n");
    }
    // EMP00002's TERM0001's warranty sale of 7,77 under key byte 1; with waitReply, its reply.
    void SendWarrantySale(bool waitReply = true)
    {
        Send(banktest::ProgramRequest("TERM0001", 1, 48, "EMP00002", {"000000000777", kSwipedTrack, "GAREST:1"}, 1));
        if (!waitReply) return;
        coresim::DecodedReply w;
        ASSERT_TRUE(Next(&w)) << module_.Err() << host_.Out();
        ASSERT_EQ(w.result, 0) << coresim::FormatReply(w);
    }
    // EMP00001's TERM0001's sale, its reply taken as lost.
    void SendOwnSale(bool waitReply = true)
    {
        Send(SwipedSale("TERM0001"));
        if (!waitReply) return;
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        ASSERT_EQ(r.result, 0);
    }
    // The module stopped (SIGTERM) or killed (SIGKILL) and started again (with env added), a new
    // core, and EMP00001's TERM0001 opening again (the company's sign-on answered).
    void StoppedThenStarted(int signal, const std::vector<std::string>& added = {})
    {
        signOnsBefore_ = Count(host_.Out(), "sent mti=0810");
        core_.reset();
        module_.Signal(signal);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
        EXPECT_EQ(code, signal == SIGKILL ? 128 + SIGKILL : 0) << module_.Err();
        std::vector<std::string> env = env_;
        env.insert(env.end(), added.begin(), added.end());
        ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
        ASSERT_NO_FATAL_FAILURE(OpenAgain());
    }
    // The opening after a start: the company's sign-on of this run answered.
    void OpenAgain() { ASSERT_NO_FATAL_FAILURE(OpenCompany(signOnsBefore_ + 1)); }
    // The module killed at its crash point and started again, then the opening.
    void KilledThenOpenedAgain()
    {
        signOnsBefore_ = Count(host_.Out(), "sent mti=0810");
        ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
        ASSERT_NO_FATAL_FAILURE(OpenAgain());
    }
    size_t signOnsBefore_ = 0;
    // The undo (key byte 2) of TERM0001 of the company.
    void Undo(const char* company)
    {
        coresim::RequestHeader h;
        h.type = 2;
        h.code = 48;
        h.terminalId = "TERM0001";
        h.terminalNumber = "012";
        h.company = company;
        h.nid = 2;
        Send(coresim::BuildRequest(h, {}));
        coresim::DecodedReply u;
        ASSERT_TRUE(Next(&u)) << module_.Err() << host_.Out();
        ASSERT_FALSE(u.items.empty());
        EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
        EXPECT_EQ(u.company, company);
    }
};

// What comes between the two sales and the undo.
enum class WarrantyBreak { None, Stop, Kill, WarrantySaleUnnoted, OwnSaleUnnoted };
struct WarrantyUndoCase {
    const char* name;
    WarrantyBreak brk;
    bool warrantyUndone;  // EMP00002's TERM0001 undoes (else EMP00001's)
};

class BankExtendedWarrantyUndo : public BankExtendedWarranty,
                                 public ::testing::WithParamInterface<WarrantyUndoCase> {};

TEST_P(BankExtendedWarrantyUndo, EachTerminalsUndoReversesItsOwnLastRequest)
{
    const WarrantyUndoCase& c = GetParam();
    const bool killedUnnoted = c.brk == WarrantyBreak::WarrantySaleUnnoted || c.brk == WarrantyBreak::OwnSaleUnnoted;
    if (killedUnnoted && !CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    UseWarranty();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0420 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    const std::vector<std::string> crash = {std::string(kCrashPointVariable) + "=" + kCrashRequestLoggedUnnoted};
    // X: EMP00001's TERM0001's sale under key byte 1; W: EMP00002's TERM0001's warranty sale of
    // 7,77 under key byte 1 too, handled for EMP00001. The second of them, with a kill case, dies
    // with the module between its record and its terminal's note.
    std::string own, warranty, mmdd;
    const bool ownFirst = c.brk != WarrantyBreak::OwnSaleUnnoted;
    auto sell = [&](bool ownSale, bool waitReply) {
        if (ownSale) {
            ASSERT_NO_FATAL_FAILURE(SendOwnSale(waitReply));
        } else {
            ASSERT_NO_FATAL_FAILURE(SendWarrantySale(waitReply));
        }
    };
    ASSERT_NO_FATAL_FAILURE(sell(ownFirst, true));
    (ownFirst ? own : warranty) = LastField("0200", 11);
    mmdd = LastField("0200", 13);
    if (killedUnnoted) {
        ASSERT_NO_FATAL_FAILURE(StoppedThenStarted(SIGTERM, crash));
        ASSERT_NO_FATAL_FAILURE(sell(!ownFirst, false));
        ASSERT_NO_FATAL_FAILURE(KilledThenOpenedAgain());
    } else {
        ASSERT_NO_FATAL_FAILURE(sell(!ownFirst, true));
        (ownFirst ? warranty : own) = LastField("0200", 11);
        ASSERT_NE(warranty, own);
        if (c.brk == WarrantyBreak::Stop || c.brk == WarrantyBreak::Kill) {
            ASSERT_NO_FATAL_FAILURE(StoppedThenStarted(c.brk == WarrantyBreak::Kill ? SIGKILL : SIGTERM));
        }
    }
    ASSERT_NO_FATAL_FAILURE(Undo(c.warrantyUndone ? "EMP00002" : "EMP00001"));
    const std::string undone = c.warrantyUndone ? warranty : own;
    ASSERT_FALSE(undone.empty()) << "the case names a sale that did not stand";
    const std::string names = "0200" + undone + mmdd + std::string(28, '0');
    ASSERT_TRUE(HostSaw("\"" + names + "\"", 1, 20)) << "the undone sale never went back\n" << host_.Out();
    ASSERT_TRUE(HostSaw("answer mti=0430 ", Count(host_.Out(), " mti=0420 fields="), 20)) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), "\"" + names + "\""), 1u) << host_.Out();
    if (!killedUnnoted) {
        // The other terminal's sale stands: the one 0420 is the undone one's.
        ExpectFields("0420", {{4, c.warrantyUndone ? "000000000777" : "000000002000"}, {90, names}});
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    }
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(undone, mmdd, main, complement, [&] { return main[kLogState] == kTrnCancelled; }));
    EXPECT_EQ(main[kLogState], kTrnCancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Terminals, BankExtendedWarrantyUndo,
    ::testing::Values(WarrantyUndoCase{"TheCompanysOwnTerminal", WarrantyBreak::None, false},
                      WarrantyUndoCase{"TheWarrantyTerminal", WarrantyBreak::None, true},
                      WarrantyUndoCase{"TheCompanysOwnTerminal_after_a_stop", WarrantyBreak::Stop, false},
                      WarrantyUndoCase{"TheCompanysOwnTerminal_after_a_kill", WarrantyBreak::Kill, false},
                      WarrantyUndoCase{"TheWarrantyTerminal_after_a_kill", WarrantyBreak::Kill, true},
                      WarrantyUndoCase{"TheCompanysOwnTerminal_the_warranty_sale_killed_unnoted",
                                       WarrantyBreak::WarrantySaleUnnoted, false},
                      WarrantyUndoCase{"TheWarrantyTerminal_the_own_sale_killed_unnoted", WarrantyBreak::OwnSaleUnnoted,
                                       true}),
    [](const ::testing::TestParamInfo<WarrantyUndoCase>& i) { return std::string(i.param.name); });

// The warranty terminal's words about its warranty sale W (logged under EMP00001) come under the
// company it sends, EMP00002, and carry no "GAREST:1": each reaches W as W's own terminal's word
// would. A confirmation (128) and its resend (134) send W's 0202; a non-confirmation (129) and a
// pending reversal (135) send one 0420 of W. A word that carries "GAREST:1" does the same.
struct WarrantyWordCase {
    const char* name;
    uint8_t type;
    bool garestText;
    const char* mti;   // what goes to the host
    uint8_t state;     // W's state in the end
};

class BankExtendedWarrantyWords : public BankExtendedWarranty,
                                  public ::testing::WithParamInterface<WarrantyWordCase> {};

TEST_P(BankExtendedWarrantyWords, TheWarrantyTerminalsWordReachesItsSale)
{
    const WarrantyWordCase& c = GetParam();
    UseWarranty();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0420 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    ASSERT_NO_FATAL_FAILURE(SendWarrantySale());
    const std::string nsu = LastField("0200", 11), mmdd = LastField("0200", 13);
    ASSERT_EQ(nsu.size(), 6u) << host_.Out();
    std::vector<std::string> fields = {mmdd + nsu};
    if (c.garestText) fields.push_back("GAREST:1");
    Send(banktest::ProgramRequest("TERM0001", c.type, 48, "EMP00002", fields, 1));
    ASSERT_TRUE(HostSaw(std::string(" mti=") + c.mti + " fields=", 1, 20)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField(c.mti, 4), "000000000777");
    if (std::string(c.mti) == "0420") {
        EXPECT_EQ(LastField("0420", 90), "0200" + nsu + mmdd + std::string(28, '0'));
        ASSERT_TRUE(HostSaw("answer mti=0430 ", 1, 20)) << host_.Out();
    } else {
        EXPECT_EQ(LastField("0202", 11), nsu);
    }
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == c.state; }));
    EXPECT_EQ(main[kLogState], c.state);
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields=") + Count(host_.Out(), " mti=0202 fields="), 1u) << host_.Out();
}

INSTANTIATE_TEST_SUITE_P(
    Words, BankExtendedWarrantyWords,
    ::testing::Values(WarrantyWordCase{"Confirmation_128", 128, false, "0202", kTrnFinished},
                      WarrantyWordCase{"NonConfirmation_129", 129, false, "0420", kTrnCancelled},
                      WarrantyWordCase{"ConfirmationResent_134", 134, false, "0202", kTrnConfirmationResent},
                      WarrantyWordCase{"PendingReversal_135", 135, false, "0420", kTrnReversedOnRequest},
                      WarrantyWordCase{"NonConfirmation_129_with_its_GAREST_text", 129, true, "0420", kTrnCancelled}),
    [](const ::testing::TestParamInfo<WarrantyWordCase>& i) { return std::string(i.param.name); });

// A cancellation by reference (code 58) names the original by its log date, NSU and module
// number: an original still awaiting its confirmation keeps its card number enciphered, and the
// cancellation's 0200 carries it (field 2), with the original's data elements in field 90; its
// approval marks the original cancelled. A confirmed original keeps only the masked number: the
// cancellation is refused ("Cartao invalido") and nothing reaches the host.
TEST_F(BankSaleEndToEnd, ACancellationByReferenceTakesTheCardTheOriginalKeeps)
{
    ASSERT_NO_FATAL_FAILURE(Start({std::string("0200 approve proc=200030 match=2:") + kSwipedCard,
                                   "0200 decline 12 proc=200030", "0200 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    auto sale = [&](std::string* nsu, std::string* mmdd, std::string* time) {
        Send(SwipedSale("TERM0001"));
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        ASSERT_EQ(r.result, 0);
        *nsu = LastField("0200", 11);
        *mmdd = LastField("0200", 13);
        *time = LastField("0200", 12);
        ASSERT_EQ(nsu->size(), 6u) << host_.Out();
    };
    auto byReference = [&](const std::string& nsu, const std::string& mmdd) {
        CancelByReference(nsu, mmdd);
    };
    std::string nsuA, mmddA, timeA;
    ASSERT_NO_FATAL_FAILURE(sale(&nsuA, &mmddA, &timeA));
    Send(Request("TERM0001", 128, 48, {mmddA + nsuA}));
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsuA, mmddA, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    const size_t sales = Count(host_.Out(), " mti=0200 fields=");
    byReference(nsuA, mmddA);
    coresim::DecodedReply refused;
    ASSERT_TRUE(Next(&refused)) << module_.Err();
    EXPECT_EQ(refused.result, 0xFF);
    ASSERT_FALSE(refused.items.empty());
    EXPECT_EQ(refused.items[0].data, "Cartao invalido") << coresim::FormatReply(refused);
    EXPECT_EQ(Count(host_.Out(), " mti=0200 fields="), sales) << host_.Out();

    std::string nsuB, mmddB, timeB;
    ASSERT_NO_FATAL_FAILURE(sale(&nsuB, &mmddB, &timeB));
    byReference(nsuB, mmddB);
    coresim::DecodedReply c;
    ASSERT_TRUE(Next(&c)) << module_.Err() << host_.Out();
    EXPECT_EQ(c.result, 0) << coresim::FormatReply(c);
    EXPECT_NE(host_.Out().find(std::string("rule=\"0200 approve proc=200030 match=2:") + kSwipedCard),
              std::string::npos)
        << host_.Out();
    EXPECT_EQ(LastField("0200", 90), "0200" + nsuB + mmddB + timeB + "45398712" + std::string(14, '0'));
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsuB, mmddB, main, complement,
                                            [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));
    EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation);
    ExpectNoClearCardData();
}

// A sale awaiting its confirmation, cancelled by reference (58) and the cancellation approved:
// the sale is marked cancelled. The terminal does not confirm the cancellation (129): it goes back
// to the host as one 0420, and the sale is given back, so that its own confirmation (128) then
// reaches the host as its 0202, and the sale is never reversed.
TEST_F(BankSaleEndToEnd, ACancellationNotConfirmedGivesItsSaleBackToItsConfirmation)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030", "0200 approve", "0420 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    std::string cancellation;
    ASSERT_NO_FATAL_FAILURE(ApprovedCancellationByReference(nsu, mmdd, &cancellation));
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement,
                                            [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));

    Send(Request("TERM0001", 129, 58, {mmdd + cancellation}));
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnApproved; }));
    EXPECT_EQ(main[kLogState], kTrnApproved) << "the sale given back";

    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw(" mti=0202 fields=", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0202", 11), nsu) << host_.Out();
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    EXPECT_EQ(main[kLogState], kTrnFinished);
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    ExpectNoClearCardData();
}

// A sale awaiting its confirmation, cancelled by reference (58) and the cancellation approved; the
// sale's terminal then gives the sale up (its pending reversal 135, or its 129) while the 58 still
// awaits its own confirmation. The word is kept on the sale: when the 58 ends reversed (its 129, or
// its 135 as a terminal that timed out), the sale is reversed once with its card; when the 58 is
// confirmed, the sale stays cancelled and nothing more goes for it.
struct MarkedSaleWord {
    uint8_t saleWord;         // 135 or 129
    uint8_t cancellationEnd;  // the 58's word: 129, 135 or 128
};
class BankMarkedSaleWord : public BankSaleEndToEnd, public ::testing::WithParamInterface<MarkedSaleWord> {};

TEST_P(BankMarkedSaleWord, TheSaleEndsAsItsTerminalSaidOnceTheCancellationEnds)
{
    const MarkedSaleWord& w = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030", "0200 approve", "0420 approve"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    std::string cancellation;
    ASSERT_NO_FATAL_FAILURE(ApprovedCancellationByReference(nsu, mmdd, &cancellation));
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement,
                                            [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));

    // The terminal's requests are handled in their order: the sale's word before the 58's.
    Send(Request("TERM0001", w.saleWord, 48, {mmdd + nsu}));

    Send(Request("TERM0001", w.cancellationEnd, 58, {mmdd + cancellation}));
    if (w.cancellationEnd == 128) {
        ASSERT_TRUE(HostSaw(" mti=0202 fields=", 1, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0202", 11), cancellation) << host_.Out();
        // Another terminal's sale, answered: by then the passes have had the kept word; nothing more
        // went for the sale, which stays cancelled.
        Send(SwipedSale("TERM0002"));
        coresim::DecodedReply next;
        ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
        EXPECT_EQ(next.terminalId, "TERM0002");
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
            return main[kLogState] == kTrnOriginalOfCancellation && !CardCopyKept(complement);
        }));
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 0u) << host_.Out();
        EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 1u) << host_.Out();
    } else {
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 2u) << "each reversed once\n" << host_.Out();
        const uint8_t saleEnd = w.saleWord == 135 ? kTrnReversedOnRequest : kTrnCancelled;
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
            return main[kLogState] == saleEnd && !CardCopyKept(complement);
        }));
        EXPECT_EQ(main[kLogState], saleEnd);
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(cancellation, mmdd, main, complement, [&] {
            return (main[kLogState] == kTrnCancelled || main[kLogState] == kTrnReversedOnRequest) &&
                   !CardCopyKept(complement);
        }));
        EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
    }
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(Words, BankMarkedSaleWord,
                         ::testing::Values(MarkedSaleWord{135, 129}, MarkedSaleWord{129, 129},
                                           MarkedSaleWord{135, 135}, MarkedSaleWord{129, 135},
                                           MarkedSaleWord{135, 128}, MarkedSaleWord{129, 128}),
                         [](const ::testing::TestParamInfo<MarkedSaleWord>& info) {
                             return "sale_" + std::to_string(info.param.saleWord) + "_then_cancellation_" +
                                    std::to_string(info.param.cancellationEnd);
                         });

// A swiped pre-authorisation keeps its card number like a sale: its cancellation (kind 2) with the
// same card, amount, NSU and the authorisation code the host gave (field 38 of its answer) goes to
// the host as a 0400 with the card.
TEST_F(BankSaleEndToEnd, ASwipedPreAuthorisationIsCancelledWithItsCard)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve set=38:A1B2C3", std::string("0400 approve match=2:") + kSwipedCard,
                                   "0400 decline 12"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedPreAuthorisation(&nsu, &mmdd));
    Send(Request("TERM0001", 128, 18, {mmdd + nsu}));
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    const std::string date = std::string(reinterpret_cast<const char*>(main + kLogDate), 8);
    Send(Request("TERM0001", 1, 18, {"2", kSwipedTrack, "", "000000002000", "", date, "A1B2C3", nsu, ""}));
    coresim::DecodedReply c;
    ASSERT_TRUE(Next(&c)) << module_.Err() << host_.Out();
    EXPECT_EQ(c.result, 0) << coresim::FormatReply(c);
    EXPECT_TRUE(HostSaw("answer mti=0410 code=00", 1, 5)) << host_.Out();
}

// The terminal undoes its approved swiped pre-authorisation: told at once, as for any undo. A
// pre-authorisation takes no reversal, so nothing goes to the host; the record is settled cancelled
// and keeps the masked number only, its enciphered copy gone.
TEST_F(BankSaleEndToEnd, AnUndonePreAuthorisationKeepsNoCardCopy)
{
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve set=38:A1B2C3"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedPreAuthorisation(&nsu, &mmdd));
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnApproved; }));
    EXPECT_TRUE(CardCopyKept(complement)) << "kept while the pre-authorisation is open";

    Send(UndoRequest(18));
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err() << host_.Out();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnCancelled; }));
    EXPECT_FALSE(CardCopyKept(complement));
    EXPECT_NE(complement[kCompCardMarker], '*');
    EXPECT_EQ(CardOf(main), "453987******7891");
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 0u) << host_.Out();
    ExpectNoClearCardData();
}

// An approved sale whose reply the terminal never got; the module is stopped (or killed) and
// started again; the terminal opens (the company's sign-on is logged under it, with its opening's
// key byte) and then undoes the sale. The undo is for the sale it names by its key byte, not for
// the newer sign-on record: one 0420 for the sale, and the host's probe about it hears that it does
// not stand ("78").
class BankSaleUndoneAfterARestart : public BankSaleEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(BankSaleUndoneAfterARestart, TheOpeningDoesNotHideTheSaleFromItsUndo)
{
    const int stop = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0420 approve probe=100"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    // Its reply is the one the terminal never got.
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));

    core_.reset();
    module_.Signal(stop);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
    EXPECT_EQ(code, stop == SIGKILL ? 128 + SIGKILL : 0) << module_.Err();
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    Send(Request("TERM0001", 1, 1));
    coresim::DecodedReply opened;
    ASSERT_TRUE(Next(&opened)) << module_.Err();
    ASSERT_FALSE(opened.items.empty());
    EXPECT_EQ(opened.items[0].data, "Terminal Aberto");
    ASSERT_TRUE(HostSaw("sent mti=0810", 2)) << host_.Out();

    Send(UndoRequest());
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + nsu, 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(0, 14), "0200" + nsu + mmdd) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
}

INSTANTIATE_TEST_SUITE_P(Stops, BankSaleUndoneAfterARestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Stopped");
                         });

// Reversals sent, the module stopped (SIGTERM, or killed) and started again within the minute,
// more reversals the same day: each timed-out sale is reversed (its 0420s name it in field 90), and
// no field 11 repeats among the day's 0420s. A 0420 whose 0430 came late goes again (the same
// reversal, field 90 the same); the module builds each send anew, with the counter's next value in
// field 11, so that even a reversal sent again repeats no field 11 of the day.
class BankReversalsAcrossARestart : public BankSaleEndToEnd, public ::testing::WithParamInterface<int> {
protected:
    // The NSU of the sale each 0420 the host got names (field 90: "0200", the NSU, its MMDD), and
    // whether a 0430 answered it before the next frame came.
    struct Reversal {
        std::string original;
        bool answered = false;
    };
    std::vector<Reversal> Reversals() const
    {
        std::vector<Reversal> out;
        std::istringstream in(host_.Out());
        std::string line;
        bool inReversal = false;
        std::string field90;
        const std::string tag = "  field 90 \"";
        while (std::getline(in, line)) {
            if (line.rfind("frame ", 0) == 0) {
                inReversal = line.find(" mti=0420 fields=") != std::string::npos;
                if (inReversal) out.push_back({});
            } else if (inReversal && line.rfind(tag, 0) == 0) {
                out.back().original = line.substr(tag.size() + 4, 6);
            } else if (inReversal && line.rfind("answer mti=0430 code=00", 0) == 0) {
                out.back().answered = true;
            }
        }
        return out;
    }
    bool ReversalAnswered(const std::string& nsu) const
    {
        for (const Reversal& r : Reversals())
            if (r.original == nsu && r.answered) return true;
        return false;
    }
};

TEST_P(BankReversalsAcrossARestart, NoField11RepeatsWithinTheDay)
{
    const int stop = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 silent", "0420 approve"}, 2));
    const char* const terminals[2][2] = {{"TERM0001", "TERM0002"}, {"TERM0003", "TERM0004"}};
    std::set<std::string> sales;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        if (run == 0) {
            ASSERT_NO_FATAL_FAILURE(OpenCompany());
        } else {
            core_.reset();
            module_.Signal(stop);
            int code = -1;
            ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
            ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
            ASSERT_NO_FATAL_FAILURE(StartCore());
            Send(Request("TERM0001", 1, 1));
            coresim::DecodedReply opened;
            ASSERT_TRUE(Next(&opened)) << module_.Err();
            ASSERT_TRUE(HostSaw("sent mti=0810", 2)) << host_.Out();
        }
        // Two sales time out: each reversed, its reversal answered before the next.
        for (const char* terminal : terminals[run]) {
            Send(CreditSale(terminal));
            coresim::DecodedReply r;
            ASSERT_TRUE(Next(&r, 60)) << module_.Err();
            EXPECT_EQ(r.result, 83);
            const std::string nsu = LastField("0200", 11);
            ASSERT_EQ(nsu.size(), 6u) << host_.Out();
            ASSERT_TRUE(sales.insert(nsu).second) << "two sales with the NSU " << nsu << "\n" << host_.Out();
            const double end = e2e::NowSeconds() + 60;
            while (!ReversalAnswered(nsu) && e2e::NowSeconds() < end) usleep(20000);
            ASSERT_TRUE(ReversalAnswered(nsu)) << "the reversal of " << nsu << " was not answered\n" << host_.Out();
        }
    }
    // Every 0420 is one of the four sales' reversals, each sale reversed.
    std::set<std::string> reversed;
    for (const Reversal& r : Reversals()) {
        EXPECT_TRUE(sales.count(r.original)) << "a 0420 names " << r.original << ", no sale of the test\n" << host_.Out();
        reversed.insert(r.original);
    }
    EXPECT_EQ(reversed, sales) << host_.Out();
    std::set<std::string> numbers;
    for (const std::string& frame : nvtest::Frames(host_.Out(), "0420")) {
        const std::string field11 = nvtest::FrameField(frame, 11);
        EXPECT_TRUE(numbers.insert(field11).second) << "field 11 " << field11 << " went twice\n" << host_.Out();
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, BankReversalsAcrossARestart, ::testing::Values(SIGTERM, SIGKILL),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGKILL ? "Killed" : "Stopped");
                         });

// An approved sale whose reply the terminal never got; the module is stopped (or killed) and started
// again days later (its clock moved by libfaketime); the terminal opens and undoes the sale. The
// sale's day is the previous run's last, which the start-up reaches: one 0420 for the sale, and the
// host's probe hears that it does not stand ("78"). A start cut short after the terminal's opening
// logged the new day's sign-on leaves the next start reaching as far.
struct LateUndoCase {
    int stop;        // how the module ends: SIGTERM or SIGKILL
    int days;        // how many days later it starts again
    bool cutShort;   // a first start, killed after the terminal's opening, before the undo
    const char* name;
    bool otherSells = false;   // at the first start after the stop another terminal sells
    bool secondStart = false;  // then a stop and a second start that same day, before the undo
};
void PrintTo(const LateUndoCase& c, std::ostream* os) { *os << c.name; }

class BankSaleUndoneDaysLater : public BankSaleEndToEnd, public ::testing::WithParamInterface<LateUndoCase> {
protected:
    static constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    // The module's environment with its clock the days ahead (the monotonic clock left alone).
    std::vector<std::string> DaysAhead(int days) const
    {
        std::vector<std::string> env = env_;
        env.push_back(std::string("LD_PRELOAD=") + kFakeTime);
        env.push_back("FAKETIME=+" + std::to_string(days) + "d");
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        return env;
    }
    void EndModule(int signal)
    {
        core_.reset();
        module_.Signal(signal);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
        EXPECT_EQ(code, signal == SIGKILL ? 128 + SIGKILL : 0) << module_.Err();
    }
    // The module started days ahead, and the terminal's opening answered (its sign-on the n-th).
    void StartAndOpen(int days, size_t signOns)
    {
        ASSERT_TRUE(module_.Start(kProgram, {}, DaysAhead(days), inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
        Send(Request("TERM0001", 1, 1));
        coresim::DecodedReply opened;
        ASSERT_TRUE(Next(&opened)) << module_.Err();
        ASSERT_FALSE(opened.items.empty());
        EXPECT_EQ(opened.items[0].data, "Terminal Aberto");
        ASSERT_TRUE(HostSaw("sent mti=0810", signOns)) << host_.Out();
    }
};

TEST_P(BankSaleUndoneDaysLater, TheUndoFindsTheSaleOfThePreviousRunsLastDay)
{
    SKIP_UNLESS_THE_CLOCK_CAN_MOVE(kFakeTime);
    const LateUndoCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0420 approve probe=100"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    ASSERT_NO_FATAL_FAILURE(EndModule(c.stop));

    size_t signOns = 2;
    if (c.cutShort) {
        ASSERT_NO_FATAL_FAILURE(StartAndOpen(c.days, signOns++));
        ASSERT_NO_FATAL_FAILURE(EndModule(SIGKILL));
    }
    ASSERT_NO_FATAL_FAILURE(StartAndOpen(c.days, signOns));
    if (c.otherSells) {
        Send(SwipedSale("TERM0002"));
        coresim::DecodedReply sold;
        ASSERT_TRUE(Next(&sold)) << module_.Err() << host_.Out();
        EXPECT_EQ(sold.terminalId, "TERM0002");
    }
    if (c.secondStart) {
        ASSERT_NO_FATAL_FAILURE(EndModule(SIGTERM));
        ASSERT_NO_FATAL_FAILURE(StartAndOpen(c.days, ++signOns));
    }

    Send(UndoRequest());
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + nsu, 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(0, 14), "0200" + nsu + mmdd) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
}

INSTANTIATE_TEST_SUITE_P(Stops, BankSaleUndoneDaysLater,
                         ::testing::Values(LateUndoCase{SIGKILL, 2, false, "Killed_2_days"},
                                           LateUndoCase{SIGTERM, 2, false, "Stopped_2_days"},
                                           LateUndoCase{SIGKILL, 4, false, "Killed_4_days"},
                                           LateUndoCase{SIGTERM, 4, false, "Stopped_4_days"},
                                           LateUndoCase{SIGTERM, 2, true, "Stopped_2_days_then_a_start_killed_after_its_sign_on"},
                                           LateUndoCase{SIGTERM, 2, false, "Stopped_2_days_another_terminal_sells_then_a_second_start", true, true},
                                           LateUndoCase{SIGKILL, 4, false, "Killed_4_days_another_terminal_sells_then_a_second_start", true, true},
                                           LateUndoCase{SIGTERM, 2, false, "Stopped_2_days_only_opens_then_a_second_start", false, true}),
                         [](const ::testing::TestParamInfo<LateUndoCase>& info) { return std::string(info.param.name); });

// The module dies (kill -9) at one durable step of a swiped sale's money flow and starts again on
// the same tree. The cases come from the module's list of crash points; each point names the flow
// that reaches it, what the terminal does after the restart (as a terminal does: it confirms a
// sale it heard approved, 134 when the module was down as it confirmed, and undoes or reverses
// (135) one whose reply it never got) and how the sale ends. One invariant for all: a sale that
// the host approved ends confirmed or reversed exactly once, a reversal carrying its card and
// answered once after the restart (the first 0420 the host gets is lost, as a frame cut by the
// kill would be, so a reversal only the dead process knew of is not reversed by chance); nothing
// the terminal confirmed is reversed; a later sale never takes an NSU again; no card number is
// left in the clear under the tree. A sale reversed while its terminal held it approved, and then
// confirmed, is told to the audit trail.
enum class KillFlow {
    Sale,             // the terminal sends the sale; the host approves it
    TimedOut,         // the host never answers the sale: the watchdog's time-out
    UndoAwaited,      // the terminal undoes the sale while its answer is awaited (the host answers late)
    Confirmation,     // the terminal confirms the approved sale (type 128)
    NonConfirmation,  // the terminal does not confirm it (type 129)
    Undo,             // the terminal undoes it (type 2, the next key byte)
    PendingReversal,  // the terminal reverses it as a pending transaction (type 135)
    Cancellation,     // a confirmed pre-authorisation is cancelled (0400) and the host approves
};
// What the terminal does after the restart.
enum class KillAfter { Nothing, Confirm, Resend, Reverse, Undo };
struct BankKillCase {
    const char* point;
    KillFlow flow;
    bool replied;      // the terminal got the sale's reply before the kill
    KillAfter after;
    bool reversed;     // the sale ends reversed (else confirmed or finished, never reversed)
    uint8_t settled;   // the sale's record state at the end
    const char* suffix;  // the case's name after the point's when the point has more than one flow
};
// The flows that reach each crash point and the end of the sale.
const BankKillCase kKillFlows[] = {
    {kCrashSaleRecordInserted, KillFlow::Sale, false, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashSaleRequestSent, KillFlow::Sale, false, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashSaleAnswerArrived, KillFlow::Sale, false, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashSaleReplyReady, KillFlow::Sale, false, KillAfter::Nothing, true, kTrnCancelled, ""},
    // The approval written, its reply never sent: the sale waits for its terminal.
    {kCrashSaleApproved, KillFlow::Sale, false, KillAfter::Resend, false, kTrnConfirmationResent, ""},
    {kCrashSaleApproved, KillFlow::Sale, false, KillAfter::Reverse, true, kTrnReversedOnRequest, "reversed"},
    {kCrashSaleApproved, KillFlow::Sale, false, KillAfter::Undo, true, kTrnCancelled, "undone"},
    {kCrashSaleTimedOut, KillFlow::TimedOut, false, KillAfter::Nothing, true, kTrnTimedOut, ""},
    {kCrashUndoOnArrivalRecorded, KillFlow::UndoAwaited, false, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashCancellationApproved, KillFlow::Cancellation, true, KillAfter::Nothing, false, kTrnFinished, ""},
    {kCrashConfirmationRecorded, KillFlow::Confirmation, true, KillAfter::Nothing, false, kTrnFinished, ""},
    {kCrashConfirmationSent, KillFlow::Confirmation, true, KillAfter::Nothing, false, kTrnFinished, ""},
    {kCrashNonConfirmationRecorded, KillFlow::NonConfirmation, true, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashUndoRecorded, KillFlow::Undo, true, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashUndoAnswered, KillFlow::Undo, true, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashPendingReversalRecorded, KillFlow::PendingReversal, true, KillAfter::Nothing, true, kTrnReversedOnRequest,
     ""},
    {kCrashReversalSent, KillFlow::NonConfirmation, true, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashReversalSent, KillFlow::Undo, true, KillAfter::Nothing, true, kTrnCancelled, "undo"},
    {kCrashReversalAnswered, KillFlow::NonConfirmation, true, KillAfter::Nothing, true, kTrnCancelled, ""},
    {kCrashReversalAnswered, KillFlow::Undo, true, KillAfter::Nothing, true, kTrnCancelled, "undo"},
};
// A sale that no terminal request can bring to the point (a terminal with an exchange in progress
// is refused before any sign-on that would supersede it): killed in the module's own test instead.
// The steps of an approved cancellation by reference and of its give-back are walked with their
// own end-to-end tests (a 58 of a sale awaiting its 128) and by the life model.
const char* const kKilledInProcess[] = {kCrashSaleSuperseded,       kCrashCancellationKept,
                                        kCrashCancellationMarked,   kCrashCancellationWritten,
                                        kCrashGiveBackKept,         kCrashGiveBackDecisionWritten,
                                        kCrashGiveBackOriginalWritten, kCrashGiveBackWordKept};
// The kill table: the cases of every crash point of the module, in the module's order; a point
// that no flow reaches gets a case without a flow, which fails.
std::vector<BankKillCase> KillTable()
{
    std::vector<BankKillCase> out;
    for (const char* point : kBankCrashPoints) {
        const size_t before = out.size();
        for (const BankKillCase& c : kKillFlows)
            if (std::string(c.point) == point) out.push_back(c);
        bool inProcess = false;
        for (const char* p : kKilledInProcess) inProcess |= std::string(p) == point;
        if (out.size() == before && !inProcess)
            out.push_back({point, KillFlow::Sale, false, KillAfter::Nothing, false, 0, "without_a_flow"});
    }
    return out;
}

void PrintTo(const BankKillCase& c, std::ostream* os) { *os << c.point << (*c.suffix ? " " : "") << c.suffix; }

class BankSaleKilled : public BankSaleEndToEnd, public ::testing::WithParamInterface<BankKillCase> {};

TEST_P(BankSaleKilled, TheRestartedModuleSettlesTheSale)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const BankKillCase& k = GetParam();
    const std::string point = k.point;
    ASSERT_NE(std::string(k.suffix), "without_a_flow") << "no flow of the kill table reaches " << point;
    // The sale's own rule first: unanswered once, or answered late enough for the terminal's undo.
    std::vector<std::string> rules;
    if (k.flow == KillFlow::TimedOut) rules.push_back("0200 silent times=1");
    if (k.flow == KillFlow::UndoAwaited) rules.push_back("0200 approve late=4000 times=1");
    for (const char* rule : {"0200 approve set=38:A1B2C3", "0400 approve", "0420 silent times=1"}) rules.push_back(rule);
    rules.push_back(std::string("0420 approve match=35:") + kSwipedReversalTrack + " match=4:000000002000");
    rules.push_back("0420 decline 12");
    ASSERT_NO_FATAL_FAILURE(Start(rules, k.flow == KillFlow::UndoAwaited ? 10 : 3, kHostKey + std::string("00"),
                                  {std::string(kCrashPointVariable) + "=" + point}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    if (k.flow == KillFlow::Cancellation) {
        Send(Request("TERM0001", 1, 18, {"0", kSwipedTrack, "", "000000002000", ""}));
    } else {
        Send(SwipedSale("TERM0001"));
    }
    // Replied to: the sale's log date and NSU from its Z item; else from the request the host got.
    std::string z;
    if (k.replied) {
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
        ASSERT_EQ(r.result, 0);
        const coresim::ReplyItem* item = Item(r, 'Z');
        ASSERT_NE(item, nullptr);
        z = item->data.substr(0, 10);
    }
    if (k.flow == KillFlow::UndoAwaited) {
        ASSERT_TRUE(HostSaw(" mti=0200 fields=")) << host_.Out();
        Send(UndoRequest());
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err();
        ASSERT_FALSE(r.items.empty());
        EXPECT_EQ(r.items[0].data, "Desfaz. recebido");
    } else if (k.flow == KillFlow::Confirmation || k.flow == KillFlow::NonConfirmation) {
        Send(Request("TERM0001", k.flow == KillFlow::Confirmation ? 128 : 129, 48, {z}));
    } else if (k.flow == KillFlow::PendingReversal) {
        Send(Request("TERM0001", 135, 48, {z}));
    } else if (k.flow == KillFlow::Undo) {
        Send(UndoRequest());
    } else if (k.flow == KillFlow::Cancellation) {
        Send(Request("TERM0001", 128, 18, {z}));
        uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(z.substr(4, 6), z.substr(0, 4), main, complement,
                                                [&] { return main[kLogState] == kTrnFinished; }));
        const std::string date = std::string(reinterpret_cast<const char*>(main + kLogDate), 8);
        Send(Request("TERM0001", 1, 18, {"2", kSwipedTrack, "", "000000002000", "", date, "A1B2C3", z.substr(4, 6), ""}));
    }
    int code = -1;
    ASSERT_TRUE(module_.Wait(60, &code)) << "the module did not reach the crash point\n" << host_.Out();
    EXPECT_EQ(code, 128 + SIGKILL) << module_.Err();
    const size_t answeredBefore = Count(host_.Out(), "answer mti=0430 code=00");
    const size_t reversalsBefore = Count(host_.Out(), " mti=0420 fields=");
    if (z.empty() && Count(host_.Out(), " mti=0200 fields=") != 0) z = LastField("0200", 13) + LastField("0200", 11);

    core_.reset();
    ASSERT_TRUE(module_.Start(kProgram, {}, env_, inst_.base));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    std::string nsu = z.size() == 10 ? z.substr(4, 6) : "", mmdd = z.size() == 10 ? z.substr(0, 4) : "";
    // The terminal ends a sale whose reply it never got, or resends the confirmation of one it
    // confirmed while the module was down.
    if (k.after == KillAfter::Resend) Send(Request("TERM0001", 134, 48, {z}));
    if (k.after == KillAfter::Reverse) Send(Request("TERM0001", 135, 48, {z}));
    if (k.after == KillAfter::Undo) {
        Send(UndoRequest());
        coresim::DecodedReply r;
        ASSERT_TRUE(Next(&r)) << module_.Err();
    }
    if (k.reversed) {
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", answeredBefore + 1, 60))
            << "no answered reversal after the restart\n" << host_.Out() << module_.Err();
        const std::string field90 = LastField("0420", 90);
        ASSERT_EQ(field90.size(), 42u) << host_.Out();
        if (nsu.empty()) {
            nsu = field90.substr(4, 6);
            mmdd = field90.substr(10, 4);
        }
        // The sale's 0200 left before the kill but at its record's insert: the 0420 names it.
        if (Count(host_.Out(), " mti=0200 fields=") != 0) {
            EXPECT_EQ(nsu, LastField("0200", 11));
            EXPECT_EQ(mmdd, LastField("0200", 13));
        }
        EXPECT_EQ(field90, "0200" + nsu + mmdd + std::string(28, '0'));
        // The restarted module counts its reversals from its own start.
        // The run before the kill may have sent 0420s already: the restart goes on after them.
        int earlierLast = 0;
        const std::vector<std::string> reversals = nvtest::Frames(host_.Out(), "0420");
        for (size_t i = 0; i < reversalsBefore && i < reversals.size(); ++i)
            earlierLast = std::max(earlierLast, std::atoi(nvtest::FrameField(reversals[i], 11).c_str()));
        ExpectReversalCounter(int(Count(host_.Out(), " mti=0420 fields=") - reversalsBefore) - 1, earlierLast);
        ExpectFields("0420", {{3, "003000"}, {4, "000000002000"}, {13, mmdd}, {39, "78"}});
    } else if (k.flow == KillFlow::Sale && k.after == KillAfter::Nothing) {
        // Replied to and approved: the terminal confirms after the restart.
        Send(Request("TERM0001", 128, 48, {z}));
    }
    if (k.after == KillAfter::Resend || (k.flow == KillFlow::Sale && !k.reversed)) {
        ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
    }
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
        return main[kLogState] == k.settled && !CardCopyKept(complement);
    }));
    EXPECT_EQ(main[kLogState], k.settled);
    EXPECT_FALSE(CardCopyKept(complement)) << "a settled sale keeps no enciphered copy";
    EXPECT_EQ(CardOf(main), "453987******7891");
    // A terminal that heard the approval and confirms the reversed sale: told, nothing sent.
    if (k.replied && k.reversed) {
        Send(Request("TERM0001", 128, 48, {z}));
        EXPECT_TRUE(Audited("(PDV:TERM0001 NSU:" + nsu + " Valor:20,00 ")) << module_.Err();
    }

    // A second sale: bounded by its answer, the first one's reversal has had its time.
    const size_t approvedBefore = Count(host_.Out(), "answer mti=0210 code=00");
    Send(SwipedSale("TERM0002"));
    coresim::DecodedReply next;
    ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
    EXPECT_EQ(next.terminalId, "TERM0002");
    ASSERT_TRUE(HostSaw("answer mti=0210 code=00", approvedBefore + 1)) << host_.Out();
    EXPECT_NE(LastField("0200", 11), nsu) << "an NSU taken twice";
    if (k.reversed) {
        EXPECT_EQ(Count(host_.Out(), "answer mti=0430 code=00"), answeredBefore + 1) << host_.Out();
    } else {
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 0u) << "a confirmed sale reversed\n" << host_.Out();
    }
    if (k.reversed) {
        EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << "a reversed sale confirmed\n" << host_.Out();
    }
    EXPECT_EQ(Count(host_.Out(), "answer mti=0430 code=12"), 0u) << host_.Out();
    ExpectNoClearCardData();
}

// A sale awaiting its 128, cancelled by reference (58); the module dies (kill -9) at a step of the
// 58's approval (kept, the sale marked, the 58's own record written) and starts again. The
// terminal never heard the 58 approved and undoes it: the 58 goes back as one 0420 and the sale is
// given back as it was, awaiting its 128. Its terminal then does not confirm it (129): reversed
// once, with its card; or confirms it (128): one 0202, never reversed.
struct CancellationKill {
    const char* point;
    bool saleConfirmed;  // the sale's last word is its 128 (else its 129)
};
class BankCancellationByReferenceKilled : public BankSaleEndToEnd,
                                          public ::testing::WithParamInterface<CancellationKill> {};

TEST_P(BankCancellationByReferenceKilled, TheSaleEndsAsItsTerminalSays)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const CancellationKill& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030", "0200 approve", "0420 approve"}, 30,
                                  kHostKey + std::string("00"),
                                  {std::string(kCrashPointVariable) + "=" + k.point}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    CancelByReference(nsu, mmdd);
    ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
    const std::string cancellation = LastField("0200", 11);
    ASSERT_NE(cancellation, nsu) << host_.Out();
    Send(UndoRequest());
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnApproved; }));
    EXPECT_EQ(main[kLogState], kTrnApproved) << "the sale given back to its confirmation";

    Send(Request("TERM0001", k.saleConfirmed ? 128 : 129, 48, {mmdd + nsu}));
    if (k.saleConfirmed) {
        ASSERT_TRUE(HostSaw(" mti=0202 fields=", 1, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0202", 11), nsu) << host_.Out();
        ASSERT_NO_FATAL_FAILURE(
            ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << "only the 58 reversed\n" << host_.Out();
    } else {
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0420", 90).substr(4, 6), nsu) << host_.Out();
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
            return main[kLogState] == kTrnCancelled && !CardCopyKept(complement);
        }));
        EXPECT_EQ(main[kLogState], kTrnCancelled);
        EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << "a reversed sale confirmed\n" << host_.Out();
        EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 2u) << host_.Out();
    }
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(MarkSteps, BankCancellationByReferenceKilled,
                         ::testing::Values(CancellationKill{kCrashCancellationKept, false},
                                           CancellationKill{kCrashCancellationKept, true},
                                           CancellationKill{kCrashCancellationMarked, false},
                                           CancellationKill{kCrashCancellationMarked, true},
                                           CancellationKill{kCrashCancellationWritten, false},
                                           CancellationKill{kCrashCancellationWritten, true}),
                         [](const ::testing::TestParamInfo<CancellationKill>& info) {
                             std::string name = info.param.point;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name + (info.param.saleConfirmed ? "_then_its_128" : "_then_its_129");
                         });

// A sale awaiting its 128, cancelled by reference (58) and the 58 approved; the sale's terminal
// gives the sale up (135) while the 58 awaits its confirmation; the 58 is not confirmed (129) and
// the module dies (kill -9) at a step of the sale's give-back (kept, the 58's decision written, the
// sale written back). After the restart the 58's terminal asks for its pending reversal (135), as
// one that never heard of its 129. Both end reversed once, with their cards, their 0430s come; the
// sale is never confirmed.
class BankGiveBackKilled : public BankSaleEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(BankGiveBackKilled, TheSaleIsReversedOnceAsItsTerminalSaid)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    std::string nsu, mmdd, cancellation;
    ASSERT_NO_FATAL_FAILURE(StartWithAnApproved58(GetParam(), &nsu, &mmdd, &cancellation));
    Send(Request("TERM0001", 135, 48, {mmdd + nsu}));
    Send(Request("TERM0001", 129, 58, {mmdd + cancellation}));
    ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
    Send(Request("TERM0001", 135, 58, {mmdd + cancellation}));
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
        return main[kLogState] == kTrnReversedOnRequest && !CardCopyKept(complement);
    }));
    EXPECT_EQ(main[kLogState], kTrnReversedOnRequest);
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(cancellation, mmdd, main, complement, [&] {
        return (main[kLogState] == kTrnCancelled || main[kLogState] == kTrnReversedOnRequest) &&
               !CardCopyKept(complement);
    }));
    // Another terminal's sale, answered: by then nothing more went for either.
    Send(SwipedSale("TERM0002"));
    coresim::DecodedReply next;
    ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
    EXPECT_EQ(next.terminalId, "TERM0002");
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 2u) << "each reversed once\n" << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(GiveBackSteps, BankGiveBackKilled,
                         ::testing::Values(kCrashGiveBackKept, kCrashGiveBackDecisionWritten,
                                           kCrashGiveBackOriginalWritten),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// ----- a sale and its cancellation end together ---------------------------------------------------

// A sale awaiting its 128; a cancellation of it (58 from its terminal, or 54 with the card from
// another terminal) goes to the host, whose answer comes seconds later; meanwhile the sale's
// terminal gives the sale up (its 129, 135 or undo; the undo only beside another terminal's 54: a
// 58 is the sale's terminal's last request, which its undo would name). Then the approval comes: the sale, given up,
// is not marked; the cancellation is reversed at once and its terminal told it was not done. The
// host never holds the sale reversed with a cancellation of it standing: each reversed once, both
// probes "does not stand"; the 58's 128 afterwards sends nothing, and a later 54 of the sale with
// the card is refused before the host.
struct GivenUpCase {
    uint8_t cancellation;  // 58 or 54
    uint8_t word;          // 129, 135, or 2 (the undo)
};
void PrintTo(const GivenUpCase& c, std::ostream* os) { *os << int(c.cancellation) << " " << int(c.word); }
class BankSaleGivenUpBesideItsCancellation : public BankSaleEndToEnd,
                                             public ::testing::WithParamInterface<GivenUpCase> {};

TEST_P(BankSaleGivenUpBesideItsCancellation, NeitherStandsAtTheHost)
{
    const GivenUpCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030 late=3000", "0400 approve late=3000", "0200 approve",
                                   "0420 approve probe=100"}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    const bool byReference = c.cancellation == 58;
    const char* canceller = byReference ? "TERM0001" : "TERM0002";
    if (byReference) {
        Send(Request("TERM0001", 1, 58, {mmdd + nsu + "21", "000000002000", nsu}, 3));
        ASSERT_TRUE(HostSaw(" mti=0200 fields=", 2)) << host_.Out();
    } else {
        Send(Request("TERM0002", 1, 54, {kSwipedTrack, "000000002000", nsu}, 3));
        ASSERT_TRUE(HostSaw(" mti=0400 fields=", 1)) << host_.Out();
    }
    const std::string cancellation = LastField(byReference ? "0200" : "0400", 11);
    ASSERT_EQ(cancellation.size(), 6u) << host_.Out();

    // The sale's word while the cancellation is with the host.
    if (c.word == 2) {
        Send(UndoRequest());
        coresim::DecodedReply u;
        ASSERT_TRUE(Next(&u)) << module_.Err();
        ASSERT_FALSE(u.items.empty());
        EXPECT_EQ(u.items[0].data, "Desfaz. recebido");
    } else {
        Send(Request("TERM0001", c.word, 48, {mmdd + nsu}));
    }
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), nsu) << host_.Out();

    // The approval, late: the cancellation's terminal hears it was not done.
    coresim::DecodedReply r;
    ASSERT_TRUE(Next(&r)) << module_.Err() << host_.Out();
    EXPECT_EQ(r.terminalId, canceller);
    EXPECT_NE(ItemsText(r).find("Servico indisp."), std::string::npos) << coresim::FormatReply(r);
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + nsu, 1, 30)) << host_.Out();
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + cancellation, 1, 30)) << host_.Out();

    // The 58's 128 (a terminal that took the reply as lost): nothing goes. A later 54 of the sale
    // with the card: refused before the host.
    if (byReference) Send(Request("TERM0001", 128, 58, {mmdd + cancellation}, 3));
    Send(Request("TERM0003", 1, 54, {kSwipedTrack, "000000002000", nsu}, 1));
    coresim::DecodedReply refused;
    ASSERT_TRUE(Next(&refused)) << module_.Err() << host_.Out();
    EXPECT_EQ(refused.terminalId, "TERM0003");
    EXPECT_NE(ItemsText(refused).find("Cancelamento invalido"), std::string::npos) << coresim::FormatReply(refused);
    EXPECT_EQ(Count(host_.Out(), " mti=0400 fields="), byReference ? 0u : 1u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 2u) << "each reversed once\n" << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), 0u) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ReadRecord(nsu, mmdd, main, complement);
    EXPECT_EQ(main[kLogState], c.word == 135 ? kTrnReversedOnRequest : kTrnCancelled) << "the sale as its terminal said";
    ReadRecord(cancellation, mmdd, main, complement);
    EXPECT_EQ(main[kLogState], kTrnCancelled);
    ExpectNoClearCardData();
}

// No undo of the sale beside its 58: the 58 is its terminal's last request, which its undo names.
INSTANTIATE_TEST_SUITE_P(Words, BankSaleGivenUpBesideItsCancellation,
                         ::testing::Values(GivenUpCase{58, 129}, GivenUpCase{58, 135},
                                           GivenUpCase{54, 129}, GivenUpCase{54, 135}, GivenUpCase{54, 2}),
                         [](const ::testing::TestParamInfo<GivenUpCase>& info) {
                             return "cancellation_" + std::to_string(info.param.cancellation) + "_sale_" +
                                    (info.param.word == 2 ? std::string("undo") : std::to_string(info.param.word));
                         });

// A confirmed sale; another terminal's 54 of it, approved by the host; its reply never reaches that
// terminal (lost on its way, or the module killed at a step between the answer and the reply, and
// started again). The terminal undoes its 54: one 0420 for it, with its card; the 54 does not stand
// (probe "78"); the sale stands confirmed, given back.
class BankSaleEndToEndWith54 : public BankSaleEndToEnd {
protected:
    // TERM0002 undoes its approved 54 (key byte 5): "Desfaz. recebido", one 0420 for the 54,
    // answered, and the host's probe of the 54 "does not stand".
    void UndoThe54(const std::string& cancellation)
    {
        Send(Request("TERM0002", 2, 54, {}, 6));
        coresim::DecodedReply u;
        do {
            ASSERT_TRUE(Next(&u)) << module_.Err();
        } while (u.terminalId != "TERM0002" || u.items.empty() || u.items[0].data != "Desfaz. recebido");
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
        ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + cancellation, 1, 30)) << host_.Out();
    }
};

class BankApprovedCancellationUndone : public BankSaleEndToEndWith54, public ::testing::WithParamInterface<const char*> {};

TEST_P(BankApprovedCancellationUndone, OneReversalAndTheSaleStandsConfirmed)
{
    const std::string point = GetParam();
    const bool kill = point != "none";
    if (kill && !CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    std::vector<std::string> env;
    if (kill) env.push_back(std::string(kCrashPointVariable) + "=" + point);
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0400 approve", "0420 approve probe=100 match=35:" +
                                                                       std::string(kSwipedReversalTrack)},
                                  30, kHostKey + std::string("00"), env));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
    ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out();
    Send(Request("TERM0002", 1, 54, {kSwipedTrack, "000000002000", nsu}, 5));
    ASSERT_TRUE(HostSaw("answer mti=0410 code=00")) << host_.Out();
    const std::string cancellation = LastField("0400", 11);
    if (kill) {
        ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
    }
    // Its reply, when one came, is not taken: the terminal heard nothing.
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(
        ReadRecordUntil(cancellation, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    ASSERT_EQ(main[kLogState], kTrnFinished) << "the 54 approved";
    ASSERT_NO_FATAL_FAILURE(UndoThe54(cancellation));
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnFinished; }));
    EXPECT_EQ(main[kLogState], kTrnFinished) << "the sale stands confirmed";
    // Another terminal's sale, answered: by then nothing more went.
    Send(SwipedSale("TERM0003"));
    coresim::DecodedReply next;
    do {
        ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
    } while (next.terminalId != "TERM0003");
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << "the 54 reversed once\n" << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0400 fields="), 1u) << host_.Out();
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(ReplyLost, BankApprovedCancellationUndone,
                         ::testing::Values("none", kCrashCancellationKept, kCrashCancellationMarked,
                                           kCrashCancellationWritten, kCrashCancellationApproved),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             return name;
                         });

// A sale awaiting its 128; another terminal's 54 of it, approved by the host (the sale marked
// cancelled); that terminal, which took the reply as lost, undoes its 54: one 0420 for the 54, which
// does not stand, and the sale back to awaiting its word with its card. The sale's 128 then sends
// one 0202 and the sale stands confirmed (row: its 129 sends one 0420 for the sale, which does not
// stand either).
class BankAwaitingSaleBackFromAnUndone54 : public BankSaleEndToEndWith54, public ::testing::WithParamInterface<int> {};

TEST_P(BankAwaitingSaleBackFromAnUndone54, TheSaleEndsAsItsTerminalSays)
{
    const bool confirms = GetParam() == 128;
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve", "0400 approve", "0202 silent probe=100",
                                   "0420 approve probe=100 match=35:" + std::string(kSwipedReversalTrack)}));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    Send(Request("TERM0002", 1, 54, {kSwipedTrack, "000000002000", nsu}, 5));
    ASSERT_TRUE(HostSaw("answer mti=0410 code=00")) << host_.Out();
    const std::string cancellation = LastField("0400", 11);
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(
        ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));
    ASSERT_EQ(main[kLogState], kTrnOriginalOfCancellation) << "the sale marked by the 54";

    ASSERT_NO_FATAL_FAILURE(UndoThe54(cancellation));
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnApproved; }));
    ASSERT_EQ(main[kLogState], kTrnApproved) << "the sale back to awaiting its word";

    Send(Request("TERM0001", confirms ? 128 : 129, 48, {mmdd + nsu}));
    if (confirms) {
        ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out();
        ASSERT_TRUE(HostSaw("probe answer mti=0610 code=00 nsu=" + nsu, 1, 30)) << host_.Out();
    } else {
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0420", 90).substr(4, 6), nsu) << host_.Out();
        ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + nsu, 1, 30)) << host_.Out();
    }
    const uint8_t ended = confirms ? kTrnFinished : kTrnCancelled;
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == ended; }));
    EXPECT_EQ(main[kLogState], ended);
    // Another terminal's sale, answered: by then nothing more went.
    Send(SwipedSale("TERM0003"));
    coresim::DecodedReply next;
    do {
        ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
    } while (next.terminalId != "TERM0003");
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), confirms ? 1u : 0u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), confirms ? 1u : 2u) << host_.Out();
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(SalesWord, BankAwaitingSaleBackFromAnUndone54, ::testing::Values(128, 129),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 128 ? std::string("its_128") : std::string("its_129");
                         });

// A 58 approved and told; its terminal's 129; the module dies (kill -9) at a step of that word (the
// word journalled, the give-back kept, the 58's decision written, the sale given back) and starts
// again. The terminal repeats nothing: the restart finishes the 129 (the 58 reversed once, the sale
// given back), and the sale's own 128 confirms it once (row: its 129 reverses it once).
struct CancellationWordKill {
    const char* point;
    bool saleConfirmed;
};
void PrintTo(const CancellationWordKill& k, std::ostream* os) { *os << k.point << (k.saleConfirmed ? " 128" : " 129"); }
class BankCancellationWordKilled : public BankSaleEndToEnd,
                                   public ::testing::WithParamInterface<CancellationWordKill> {};

TEST_P(BankCancellationWordKilled, TheRestartFinishesItWithoutARepeat)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const CancellationWordKill& k = GetParam();
    std::string nsu, mmdd, cancellation;
    ASSERT_NO_FATAL_FAILURE(StartWithAnApproved58(k.point, &nsu, &mmdd, &cancellation));
    Send(Request("TERM0001", 129, 58, {mmdd + cancellation}));
    ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
    ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == kTrnApproved; }));
    ASSERT_EQ(main[kLogState], kTrnApproved) << "the sale given back to its confirmation";

    Send(Request("TERM0001", k.saleConfirmed ? 128 : 129, 48, {mmdd + nsu}));
    if (k.saleConfirmed) {
        ASSERT_TRUE(HostSaw(" mti=0202 fields=", 1, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0202", 11), nsu) << host_.Out();
    } else {
        ASSERT_TRUE(HostSaw("answer mti=0430 code=00", 2, 30)) << host_.Out() << module_.Err();
        EXPECT_EQ(LastField("0420", 90).substr(4, 6), nsu) << host_.Out();
    }
    const uint8_t saleEnd = k.saleConfirmed ? kTrnFinished : kTrnCancelled;
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] {
        return main[kLogState] == saleEnd && !CardCopyKept(complement);
    }));
    EXPECT_EQ(main[kLogState], saleEnd);
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(cancellation, mmdd, main, complement, [&] {
        return main[kLogState] == kTrnCancelled && !CardCopyKept(complement);
    }));
    EXPECT_EQ(main[kLogState], kTrnCancelled) << "the 58 reversed";
    // Another terminal's sale, answered: by then nothing more went for either.
    Send(SwipedSale("TERM0002"));
    coresim::DecodedReply next;
    ASSERT_TRUE(Next(&next)) << module_.Err() << host_.Out();
    EXPECT_EQ(next.terminalId, "TERM0002");
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), k.saleConfirmed ? 1u : 2u) << host_.Out();
    EXPECT_EQ(Count(host_.Out(), " mti=0202 fields="), k.saleConfirmed ? 1u : 0u) << host_.Out();
    ExpectNoClearCardData();
}

INSTANTIATE_TEST_SUITE_P(
    WordSteps, BankCancellationWordKilled,
    ::testing::Values(CancellationWordKill{kCrashGiveBackWordKept, true}, CancellationWordKill{kCrashGiveBackWordKept, false},
                      CancellationWordKill{kCrashGiveBackKept, true}, CancellationWordKill{kCrashGiveBackKept, false},
                      CancellationWordKill{kCrashGiveBackDecisionWritten, true},
                      CancellationWordKill{kCrashGiveBackOriginalWritten, true}),
    [](const ::testing::TestParamInfo<CancellationWordKill>& info) {
        std::string name = info.param.point;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name + (info.param.saleConfirmed ? "_then_sale_128" : "_then_sale_129");
    });

INSTANTIATE_TEST_SUITE_P(KillPoints, BankSaleKilled, ::testing::ValuesIn(KillTable()),
                         [](const ::testing::TestParamInfo<BankKillCase>& info) {
                             std::string name = info.param.point;
                             for (char& ch : name)
                                 if (ch == '-') ch = '_';
                             if (*info.param.suffix) name += std::string("_") + info.param.suffix;
                             return name;
                         });

// A cancellation (or a sale) approved whose reply its terminal never got; the module runs on, its
// clock passing midnights (libfaketime reading a file the test rewrites), stopped and started again
// every few days or not, another terminal sells; either it is stopped and started again or it keeps
// running; the terminal opens and undoes it, days after its day. The undo reaches it: one 0420 for
// it, whose probe hears "78"; a cancellation's sale is given back as it was (confirmed, or awaiting
// its own terminal's word).
//   54: TERM0001's sale confirmed, TERM0002's 54 of it approved, TERM0002 undoes;
//   58: TERM0001's sale approved and awaiting its word, its own 58 approved, TERM0001 undoes;
//   0: TERM0001's sale approved and awaiting its word, TERM0001 undoes.
struct UndoAcrossMidnightsCase {
    const char* name;
    uint8_t cancellation;  // 54 or 58; 0: the sale itself
    bool stop;             // stopped after the midnights and started again a day later
    int days;              // days after the cancellation's day when the terminal undoes
    int stopEvery = 0;     // on the way, stopped and started again every so many days (0: never)
};
void PrintTo(const UndoAcrossMidnightsCase& c, std::ostream* os) { *os << c.name; }

// The module's clock moved by days (libfaketime reading a file the test rewrites).
class BankClockEndToEnd : public BankSaleEndToEnd {
protected:
    static constexpr char kFakeTime[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    // The module's clock the days ahead from now on, read by the running module at its next call
    // (the file replaced whole: a reader never sees it half written).
    void ClockAhead(int days)
    {
        testinst::WriteFile(clockFile_ + ".new", "+" + std::to_string(days) + "d\n");
        std::filesystem::rename(clockFile_ + ".new", clockFile_);
    }
    std::vector<std::string> ClockEnv() const
    {
        return {std::string("LD_PRELOAD=") + kFakeTime, "FAKETIME_TIMESTAMP_FILE=" + clockFile_, "FAKETIME_NO_CACHE=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
    void Open(const char* terminal)
    {
        Send(Request(terminal, 1, 1));
        coresim::DecodedReply opened;
        ASSERT_TRUE(Next(&opened)) << module_.Err() << host_.Out();
        ASSERT_FALSE(opened.items.empty());
        EXPECT_EQ(opened.items[0].data, "Terminal Aberto");
    }
    std::string clockFile_;
};

class BankUndoAcrossMidnights : public BankClockEndToEnd,
                                public ::testing::WithParamInterface<UndoAcrossMidnightsCase> {};

TEST_P(BankUndoAcrossMidnights, TheCancellationsUndoReachesItsDay)
{
    SKIP_UNLESS_THE_CLOCK_CAN_MOVE(kFakeTime);
    const UndoAcrossMidnightsCase& c = GetParam();
    clockFile_ = inst_.base + "/faketime.txt";
    ClockAhead(0);
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve proc=200030", "0200 approve", "0400 approve",
                                   "0420 approve probe=100"},
                                  30, kHostKey + std::string("00"), ClockEnv()));
    ASSERT_NO_FATAL_FAILURE(OpenCompany());
    std::string nsu, mmdd, cancellation;
    ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(&nsu, &mmdd));
    const char* undoer = c.cancellation == 54 ? "TERM0002" : "TERM0001";
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    if (c.cancellation == 0) {
        cancellation = nsu;
    } else if (c.cancellation == 54) {
        Send(Request("TERM0001", 128, 48, {mmdd + nsu}));
        ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
        ASSERT_NO_FATAL_FAILURE(Open(undoer));
        Send(Request(undoer, 1, 54, {kSwipedTrack, "000000002000", nsu}));
        coresim::DecodedReply lost;  // the reply never reaches the terminal's operator
        ASSERT_TRUE(Next(&lost)) << module_.Err() << host_.Out();
        ASSERT_EQ(lost.result, 0) << coresim::FormatReply(lost);
        cancellation = LastField("0400", 11);
    } else {
        ASSERT_NO_FATAL_FAILURE(ApprovedCancellationByReference(nsu, mmdd, &cancellation));
    }
    ASSERT_EQ(cancellation.size(), 6u) << host_.Out();
    if (c.cancellation != 0) {
        ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement,
                                                [&] { return main[kLogState] == kTrnOriginalOfCancellation; }));
    }

    // Stopped, its clock moved the days, started again.
    auto stopAndStartAt = [&](int day) {
        core_.reset();
        module_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
        ClockAhead(day);
        std::vector<std::string> env = env_;
        for (const std::string& e : ClockEnv()) env.push_back(e);
        ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    };
    // Another terminal sells (its sale awaits its word).
    auto otherSells = [&] {
        Send(SwipedSale("TERM0003"));
        coresim::DecodedReply sold;
        ASSERT_TRUE(Next(&sold)) << module_.Err() << host_.Out();
        EXPECT_EQ(sold.terminalId, "TERM0003");
    };
    // Midnights pass with the module running (and its stops on the way, after each of which another
    // terminal sells); another terminal sells on the last day.
    const int running = c.stop ? 2 : c.days;
    for (int day = c.stopEvery; c.stopEvery > 0 && day <= running; day += c.stopEvery) {
        ClockAhead(day);
        ASSERT_NO_FATAL_FAILURE(stopAndStartAt(day));
        ASSERT_NO_FATAL_FAILURE(Open("TERM0003"));
        ASSERT_NO_FATAL_FAILURE(otherSells());
    }
    ClockAhead(running);
    ASSERT_NO_FATAL_FAILURE(otherSells());
    if (c.stop) {
        ASSERT_NO_FATAL_FAILURE(stopAndStartAt(c.days));
    }
    ASSERT_NO_FATAL_FAILURE(Open(undoer));

    coresim::RequestHeader h;
    h.type = 2;
    h.code = c.cancellation;
    h.terminalId = undoer;
    h.terminalNumber = "012";
    h.company = "EMP00001";
    h.nid = 2;
    Send(coresim::BuildRequest(h, {}));
    coresim::DecodedReply u;
    ASSERT_TRUE(Next(&u)) << module_.Err();
    ASSERT_FALSE(u.items.empty());
    EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
    ASSERT_TRUE(HostSaw("probe answer mti=0610 code=78 nsu=" + cancellation, 1, 30)) << host_.Out() << module_.Err();
    EXPECT_EQ(Count(host_.Out(), " mti=0420 fields="), 1u) << host_.Out();
    EXPECT_EQ(LastField("0420", 11).size(), 6u);
    EXPECT_EQ(LastField("0420", 90).substr(4, 6), cancellation) << host_.Out();
    if (c.cancellation == 0) {
        EXPECT_EQ(LastField("0420", 90).substr(0, 14), "0200" + nsu + mmdd) << host_.Out();
        return;
    }
    // The sale given back as it was.
    const uint8_t was = c.cancellation == 54 ? kTrnFinished : kTrnApproved;
    ASSERT_NO_FATAL_FAILURE(ReadRecordUntil(nsu, mmdd, main, complement, [&] { return main[kLogState] == was; }));
    EXPECT_EQ(main[kLogState], was);
}

INSTANTIATE_TEST_SUITE_P(
    Midnights, BankUndoAcrossMidnights,
    ::testing::Values(UndoAcrossMidnightsCase{"Approved54_two_midnights_then_a_stop", 54, true, 3},
                      UndoAcrossMidnightsCase{"Approved58_two_midnights_then_a_stop", 58, true, 3},
                      UndoAcrossMidnightsCase{"Approved54_running_2_days", 54, false, 2},
                      UndoAcrossMidnightsCase{"Approved54_running_4_days", 54, false, 4},
                      UndoAcrossMidnightsCase{"Approved58_running_2_days", 58, false, 2},
                      UndoAcrossMidnightsCase{"Approved58_running_4_days", 58, false, 4},
                      UndoAcrossMidnightsCase{"Approved54_forty_days_then_a_stop", 54, true, 40},
                      UndoAcrossMidnightsCase{"Approved58_running_40_days", 58, false, 40},
                      UndoAcrossMidnightsCase{"SaleAwaitingItsWord_one_midnight_a_stop_after_it", 0, false, 1, 1},
                      UndoAcrossMidnightsCase{"SaleAwaitingItsWord_two_midnights_a_stop_each_day", 0, false, 2, 1},
                      UndoAcrossMidnightsCase{"SaleAwaitingItsWord_forty_midnights_a_stop_every_ten_days", 0, false,
                                              40, 10},
                      UndoAcrossMidnightsCase{"SaleAwaitingItsWord_forty_midnights_a_stop_every_four_days", 0, false,
                                              40, 4},
                      UndoAcrossMidnightsCase{"SaleAwaitingItsWord_a_stop_each_day_then_38_days_stopped", 0,
                                              true, 40, 1}),
    [](const ::testing::TestParamInfo<UndoAcrossMidnightsCase>& info) { return std::string(info.param.name); });


// TERM0001's sale confirmed; TERM0002's 54 of it approved under key byte 1 (its reply reached it);
// then TERM0002's next request under the same key byte 1 (its key byte come round): a sale the host
// declines (05), or a 54 of a sale the log does not hold, which the module refuses without a
// record, on the 54's day or two days later; the module runs on, or is stopped and started; TERM0002
// undoes its last request (key byte 2) on that day, or two days after a later request of another
// day. Nothing is undone: no 0420 goes, the 54 stands finished
// with its card copy, the sale stays marked by it.
struct LaterRequestCase {
    const char* name;
    bool moduleRefuses;  // the later request a 54 of an unknown sale (else a sale the host declines)
    int days;            // days after the 54's when the later request comes
    bool stop;           // stopped and started before the undo
};
void PrintTo(const LaterRequestCase& c, std::ostream* os) { *os << c.name; }

class BankUndoOfTheLastRequest : public BankClockEndToEnd,
                                 public ::testing::WithParamInterface<LaterRequestCase> {
protected:
    // TERM0001's sale confirmed and TERM0002's 54 of it approved under key byte 1: the sale's and
    // the 54's NSUs and the log date.
    void ConfirmedSaleAndItsApproved54(std::string* nsu, std::string* mmdd, std::string* cancellation)
    {
        ASSERT_NO_FATAL_FAILURE(OpenCompany());
        ASSERT_NO_FATAL_FAILURE(ApprovedSwipedSale(nsu, mmdd));
        Send(Request("TERM0001", 128, 48, {*mmdd + *nsu}));
        ASSERT_TRUE(HostSaw(" mti=0202 fields=")) << host_.Out() << module_.Err();
        ASSERT_NO_FATAL_FAILURE(Open("TERM0002"));
        Send(Request("TERM0002", 1, 54, {kSwipedTrack, "000000002000", *nsu}));
        coresim::DecodedReply approved;
        ASSERT_TRUE(Next(&approved)) << module_.Err() << host_.Out();
        ASSERT_EQ(approved.result, 0) << coresim::FormatReply(approved);
        *cancellation = LastField("0400", 11);
        ASSERT_EQ(cancellation->size(), 6u) << host_.Out();
    }
    void StopAndStart(int daysAhead)
    {
        core_.reset();
        module_.Signal(SIGTERM);
        int code = -1;
        ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
        if (daysAhead >= 0) ClockAhead(daysAhead);
        std::vector<std::string> env = env_;
        for (const std::string& e : ClockEnv()) env.push_back(e);
        ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
        ASSERT_NO_FATAL_FAILURE(StartCore());
    }
    // TERM0002's undo under key byte 2, answered "Desfaz. recebido"; then TERM0003's sale, whose
    // answer the host holds 1.5 s: an undo thread that reverses anything has sent its 0420 by then.
    void UndoThenAnotherSale()
    {
        coresim::RequestHeader h;
        h.type = 2;
        h.code = 48;
        h.terminalId = "TERM0002";
        h.terminalNumber = "012";
        h.company = "EMP00001";
        h.nid = 2;
        Send(coresim::BuildRequest(h, {}));
        coresim::DecodedReply u;
        ASSERT_TRUE(Next(&u)) << module_.Err();
        ASSERT_FALSE(u.items.empty());
        EXPECT_EQ(u.items[0].data, "Desfaz. recebido") << coresim::FormatReply(u);
        Send(SwipedSale("TERM0003"));
        coresim::DecodedReply sold;
        ASSERT_TRUE(Next(&sold)) << module_.Err() << host_.Out();
        EXPECT_EQ(sold.terminalId, "TERM0003");
    }
    // Every 0420's field 90 the host printed.
    std::vector<std::string> ReversalsOf()
    {
        std::vector<std::string> out;
        const std::string text = host_.Out();
        for (size_t frame = text.find(" mti=0420 fields="); frame != std::string::npos;
             frame = text.find(" mti=0420 fields=", frame + 1)) {
            const std::string tag = "  field 90 \"";
            const size_t next = text.find("\nframe ", frame);
            const size_t at = text.find(tag, frame);
            if (at == std::string::npos || (next != std::string::npos && at > next)) continue;
            out.push_back(text.substr(at + tag.size(), 10));
        }
        return out;
    }
};

TEST_P(BankUndoOfTheLastRequest, AnOlderRequestUnderTheSameKeyByteIsNeverUndone)
{
    SKIP_UNLESS_THE_CLOCK_CAN_MOVE(kFakeTime);
    const LaterRequestCase& c = GetParam();
    clockFile_ = inst_.base + "/faketime.txt";
    ClockAhead(0);
    std::vector<std::string> rules = {"0200 approve times=1"};
    if (!c.moduleRefuses) rules.push_back("0200 decline 05 times=1");
    for (const char* rule : {"0200 approve late=1500", "0400 approve", "0420 approve"}) rules.push_back(rule);
    ASSERT_NO_FATAL_FAILURE(Start(rules, 30, kHostKey + std::string("00"), ClockEnv()));
    std::string nsu, mmdd, cancellation;
    ASSERT_NO_FATAL_FAILURE(ConfirmedSaleAndItsApproved54(&nsu, &mmdd, &cancellation));

    if (c.days) ClockAhead(c.days);
    const size_t cancellationsBefore = Count(host_.Out(), " mti=0400 fields=");
    if (c.moduleRefuses)
        Send(Request("TERM0002", 1, 54, {kSwipedTrack, "000000002000", "999999"}));
    else
        Send(SwipedSale("TERM0002"));
    coresim::DecodedReply refused;
    ASSERT_TRUE(Next(&refused)) << module_.Err() << host_.Out();
    EXPECT_NE(refused.result, 0) << coresim::FormatReply(refused);
    if (c.moduleRefuses) {
        EXPECT_EQ(Count(host_.Out(), " mti=0400 fields="), cancellationsBefore) << host_.Out();
    }
    // The undo two days after a later request of another day (a day neither today's nor
    // yesterday's when the undo comes).
    const int undoDay = c.days ? c.days + 2 : 0;
    if (c.stop) {
        ASSERT_NO_FATAL_FAILURE(StopAndStart(undoDay));
    } else if (undoDay) {
        ClockAhead(undoDay);
    }
    ASSERT_NO_FATAL_FAILURE(UndoThenAnotherSale());

    EXPECT_TRUE(ReversalsOf().empty()) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecord(cancellation, mmdd, main, complement));
    EXPECT_EQ(main[kLogState], kTrnFinished) << "the 54 stands";
    ASSERT_NO_FATAL_FAILURE(ReadRecord(nsu, mmdd, main, complement));
    EXPECT_EQ(main[kLogState], kTrnOriginalOfCancellation) << "the sale stays marked by its 54";
}

INSTANTIATE_TEST_SUITE_P(
    KeyByteComeRound, BankUndoOfTheLastRequest,
    ::testing::Values(LaterRequestCase{"HostDeclines_same_day_running", false, 0, false},
                      LaterRequestCase{"HostDeclines_two_days_later_running", false, 2, false},
                      LaterRequestCase{"HostDeclines_two_days_later_then_a_stop", false, 2, true},
                      LaterRequestCase{"ModuleRefuses_same_day_running", true, 0, false},
                      LaterRequestCase{"ModuleRefuses_same_day_then_a_stop", true, 0, true}),
    [](const ::testing::TestParamInfo<LaterRequestCase>& info) { return std::string(info.param.name); });

// TERM0002's approved 54 under key byte 1 (the module stopped and started once it went); the module
// started to die at a crash point of TERM0002's next request under the same key byte (a sale the
// host would approve): noted before its record, its record inserted before its note, both done.
// Killed there and started again, TERM0002's undo acts on its last request only: the 54 is never
// reversed (the sale in flight is cancelled by the start and its own reversal goes, if any).
class BankLastRequestKilled : public BankUndoOfTheLastRequest {};

TEST_P(BankLastRequestKilled, TheUndoActsOnTheLastRequestOnly)
{
    if (!CrashPointsCompiledIn()) GTEST_SKIP() << "built without crash points (NV_CRASH_POINTS)";
    const std::string point = GetParam().name;
    ASSERT_NO_FATAL_FAILURE(Start({"0200 approve times=1", "0200 approve late=1500", "0400 approve", "0420 approve"},
                                  30, kHostKey + std::string("00")));
    std::string nsu, mmdd, cancellation;
    ASSERT_NO_FATAL_FAILURE(ConfirmedSaleAndItsApproved54(&nsu, &mmdd, &cancellation));
    core_.reset();
    module_.Signal(SIGTERM);
    int code = -1;
    ASSERT_TRUE(module_.Wait(30, &code)) << module_.Err();
    std::vector<std::string> env = env_;
    env.push_back(std::string(kCrashPointVariable) + "=" + point);
    ASSERT_TRUE(module_.Start(kProgram, {}, env, inst_.base));
    ASSERT_NO_FATAL_FAILURE(StartCore());
    ASSERT_NO_FATAL_FAILURE(Open("TERM0002"));
    Send(SwipedSale("TERM0002"));
    ASSERT_NO_FATAL_FAILURE(KilledThenStartedAgain());
    ASSERT_NO_FATAL_FAILURE(Open("TERM0002"));
    ASSERT_NO_FATAL_FAILURE(UndoThenAnotherSale());

    for (const std::string& f90 : ReversalsOf()) EXPECT_NE(f90.substr(4, 6), cancellation) << host_.Out();
    uint8_t main[kBankMainRecordSize] = {}, complement[kBankComplementSize] = {};
    ASSERT_NO_FATAL_FAILURE(ReadRecord(cancellation, mmdd, main, complement));
    EXPECT_EQ(main[kLogState], kTrnFinished) << "the 54 stands";
}

INSTANTIATE_TEST_SUITE_P(
    LastRequestPoints, BankLastRequestKilled,
    ::testing::Values(LaterRequestCase{kCrashLastRequestNoted, false, 0, false},
                      LaterRequestCase{kCrashRequestLoggedUnnoted, false, 0, false},
                      LaterRequestCase{kCrashSaleRecordInserted, false, 0, false}),
    [](const ::testing::TestParamInfo<LaterRequestCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });
}  // namespace

#endif
