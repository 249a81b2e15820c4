// The table load from the host: the 0800s of a load (bit 70 the table, bit 62 the continuation
// key), the 0810 readers of the sign-on version list, of table 061 and of the blocks of tables
// 062 to 065, the temporary files they write, the installation at the end and what the terminal
// that asked for the load reads.
//
// The tests stand in for the answer parser: an 0810 is matched to the pending exchange of its
// 0800 (log record read back, exchange removed) and its fields 62 and 70 are laid out as the
// parser leaves them; then the bit-70 handler and the final handler run.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host_load.h"
#include "bank_table_text.h"
#include "company_opening.h"
#include "nv_inifile.h"
#include "nv_syscall.h"
#include "server_core.h"
#include "timeout_table.h"
#include "trn_requests.h"
#include "trn_test_support.h"

namespace {

// The slash at the end matters: Ini() and the tests put the file name straight after it.
const char kDir[] = "config/dravonel/EMP00001/";
// Comes first in bit 62 of the sign-on answer, ahead of the version list, and must come back
// unchanged in signOnKey when the host approves.
const char kHostKey[] = "0123456789ABCDEF0123456789ABCDEF";

// One reply to a terminal as Replies() takes it apart. An item the reply does not carry leaves its
// string empty, so an empty code means there was no 'H' item.
struct Reply {
    uint8_t result = 0;
    uint8_t trnCode = 0;
    // Copied from the first two bytes of the request, low byte first: Handle() writes 0x34, 0x12
    // and the tests expect 0x1234. It shows that a reply sent many exchanges later still goes to
    // the request that started the load.
    uint16_t slot = 0;
    std::string terminal;
    std::string text;  // the 'D' item
    std::string code;  // the first 2 bytes of the 'H' item
    // The whole reply, its 30 bytes before the items included. The waiting text gives 30 + 1
    // length byte + 1 letter + 21 characters = 53.
    size_t size = 0;
};

// The fields of an 0800 of this module by bit (7, 11, 42, 62, 63, 70).
std::map<int, std::string> Fields0800(const std::string& m)
{
    std::map<int, std::string> out;
    // Four characters of message type and 32 hex digits of bitmap make 36. Anything shorter or of
    // another type gives an empty map, which still counts as one message in Sent().
    if (m.size() < 36 || m.compare(0, 4, "0800") != 0) return out;
    size_t at = 36;
    for (int bit = 2; bit <= 128 && at <= m.size(); ++bit) {
        // Each hex digit holds four bits, the highest first. For bit 70, 69 / 4 = 17 picks the
        // character at 4 + 17 = 21, and 69 % 4 = 1 gives the mask 8 >> 1 = 4.
        const int nibble = std::stoi(m.substr(4 + size_t(bit - 1) / 4, 1), nullptr, 16);
        if (!(nibble & (8 >> ((bit - 1) % 4)))) continue;
        size_t n = 0;
        switch (bit) {
        case 7: n = 10; break;
        case 11: n = 6; break;
        case 42: n = 15; break;
        case 70: n = 3; break;
        // Fields 62 and 63 are the variable ones here: three decimal digits give the length, and
        // they are stepped over so that the map holds the content alone.
        case 62:
        case 63:
            n = std::stoul(m.substr(at, 3));
            at += 3;
            break;
        // The length of any other field is not known here, so nothing after it could be found. The
        // empty map makes the test's look-up of bit 70 fail instead of reading shifted data. A new
        // field in the 0800 needs its length added above.
        default: return {};
        }
        out[bit] = m.substr(at, n);
        at += n;
    }
    return out;
}

// A part of table 061: part number, then the record from its length digits (counting them) on.
std::string EmvPart(const char* part, char kind, const std::string& content)
{
    // The length counts its own three digits and the kind as well as the content: "AID1" of kind
    // '1' gives 4 + 4 = 8, so the part is its number followed by "0081AID1".
    return std::string(part) + Digits(int(4 + content.size()), 3) + kind + content;
}

// With its length and kind in front it is stored as "2841" and the 280 letters, the value the
// tests look for in Aid_01.
const std::string kAid = std::string(280, 'A');

// Drives a load from both ends and reads back what it left. Handle() plays the terminal and
// Answer() the host; Sent(), Replies() and Traced() read the audit, and Ini() the table files. As
// each answer makes the module send its next 0800 at once, a test alternates Answer() with a look
// at LastCode() and LastKey().
class TableLoad : public trntest::TrnTree {
protected:
    // The base tree has to exist before the brand file is written into it. The stamps come last
    // and give each table the version 2026010101, so a version list with that value means
    // "unchanged".
    void SetUp() override
    {
        TrnTree::SetUp();
        // These eight names are what a 065 load writes as its first items, in this order; the
        // expected counts of 8 and 10 brands depend on them.
        WriteConfig("config/bandeirasdravonel.ini",
                    "[bandeiras]\n001=DRAVONEL\n002=VISA\n003=MASTERCARD\n004=AMEX\n005=DINERS\n006=ELO\n"
                    "007=HIPERCARD\n008=CABAL\n");
        // The file was written past the ini layer, so what that layer may have kept from an
        // earlier tree has to go before the module reads it.
        NV_InifileCacheClear();
        for (int t = 0; t < kTableKinds; ++t) Stamp(t, "2026010101");
    }
    // A new tree for the next case of a table.
    void Fresh()
    {
        // Runs the fixture's own pair by hand. The framework's last TearDown() then matches the
        // SetUp() done here. Files, stamps or company state prepared before this call are lost, so
        // cases prepare theirs after it.
        TearDown();
        SetUp();
    }
    // A reference into the module's own table: the tests change states and versions through it to
    // put a load where they need it.
    CompanyTableEntry& Company() { return Bank().companies[0]; }
    void Stamp(int table, const char* stamp)
    {
        // The ten characters are split into 8 of date and 2 of sequence, copied without a
        // terminator: "2026010101" becomes "20260101" and "01". A shorter stamp would be read past
        // its end.
        std::memcpy(Company().tableLoad.tables[table].version_date, stamp, 8);
        std::memcpy(Company().tableLoad.tables[table].version_seq, stamp + 8, 2);
    }

    // A terminal request of the company handled as the reception hands it over.
    void Handle(uint8_t code, const std::vector<std::string>& fields, const char* terminal = "TERM0001")
    {
        std::vector<uint8_t> request = banktest::Request(fields, 1, code);
        // The terminal number is 8 bytes at offset 4 with no terminator, so the name passed must
        // have at least 8 characters.
        std::memcpy(&request[4], terminal, 8);
        // Together with the next byte this is the slot 0x1234, low byte first, that the replies
        // have to carry back.
        request[0] = 0x34;
        request[1] = 0x12;
        SetRequest(request);
        clear_request_work_areas();
        fwtest::FdCapture capture(1);
        handle_trn_pdv();
    }

    // The 0810 of the latest pending exchange: response code, bit 70 and (unless null) bit 62.
    void Answer(const char* code, const std::string& bit70, const std::string* bit62)
    {
        BankModule& b = Bank();
        TimeoutTable& t = PendingExchanges();
        // This ends Answer() alone; the calling test runs on. It reports a load that stopped too
        // early at the point where the next answer was due.
        ASSERT_GT(t.count, 0) << "no 0800 awaits an answer";
        const int index = t.count - 1;
        // A copy, not a reference: the entry is removed from the table further down, before the
        // handlers run and add the entry of the next 0800.
        const TimeoutTableEntry e = t.entries[index];
        // Clears the field pointers and lengths of the previous answer. Without it an answer meant
        // to have no field 62 would still show the last one.
        std::memset(&b.answer, 0, sizeof b.answer);
        uint8_t* msg = b.answer.hostMsg;
        std::memcpy(msg, bit70.data(), bit70.size());
        b.answer.fieldPtr[70 - 1] = msg;
        b.answer.fieldLen[70 - 1] = uint16_t(bit70.size());
        // With a null bit62 the pointer and length stay zero, which is how the handlers see an
        // answer without the field. Otherwise the data goes 100 bytes on, clear of the three
        // characters of bit 70.
        if (bit62) {
            std::memcpy(msg + 100, bit62->data(), bit62->size());
            b.answer.fieldPtr[62 - 1] = msg + 100;
            b.answer.fieldLen[62 - 1] = uint16_t(bit62->size());
        }
        std::memcpy(b.answer.logDate, e.logDate, 4);
        // Both codes are fixed-width and are taken by length, so that the calls below get
        // terminated strings.
        const std::string company(e.companyCode, 8), nsu(e.nsu, 6);
        ASSERT_EQ(read_log_record(company.c_str(), b.answerLog.main, b.answerLog.complement, nsu.c_str(),
                                  b.answer.logDate),
                  0);
        // The response code reaches the handlers through the log record, so it has to be written
        // after the record is read back, which would overwrite it.
        std::memcpy(b.answerLog.main + kLogResponseCode, code, 2);
        // Done before the handlers, because they may send the next 0800 and enter its exchange.
        // The tests count on this: 0 pending means the load is over, 1 that it goes on.
        remove_timeout_entry(index);
        int32_t at = -1;
        b.currentCompany = find_company_entry(company.c_str(), &at) ? &b.companies[at] : nullptr;
        fwtest::FdCapture capture(1);
        // The order is fixed: the bit-70 handler reads the data of the answer first, then the
        // final handler closes the exchange.
        PegaCodigoGeVevo_TrataBit62(b.answer.fieldPtr[70 - 1], b.answer.fieldLen[70 - 1]);
        trata_resp_800();
    }
    // The usual approved answer, with response code "00" and both fields present.
    void Answer(const std::string& bit70, const std::string& bit62) { Answer("00", bit70, &bit62); }

    // Each message the module sent to the host, oldest first, read from the audit records of type
    // '3'. The list starts anew with each Fresh(), so its size is the number of requests of the
    // current case.
    std::vector<std::map<int, std::string>> Sent()
    {
        std::vector<std::map<int, std::string>> out;
        for (const std::string& m : Audited('3')) out.push_back(Fields0800(m));
        return out;
    }
    std::vector<Reply> Replies()
    {
        std::vector<Reply> out;
        for (const std::string& data : Audited('1')) {
            // Both tests need the fixed 30 bytes: a shorter record has no items to read, and the
            // registration is told apart by the transaction code in byte 3.
            Reply r;
            // The card-range list that a reload registers with the core is no reply.
            if (data.size() < 30 || uint8_t(data[3]) == kRegistrationTransactionCode) continue;
            r.slot = uint16_t(uint8_t(data[0]) | uint8_t(data[1]) << 8);
            r.result = uint8_t(data[2]);
            r.trnCode = uint8_t(data[3]);
            r.terminal = data.substr(4, 8);
            r.size = data.size();
            // Items follow the fixed part as a length byte, a letter and the data, the length
            // counting the letter. A 21-character text has length 22 and the next item starts 23
            // bytes on. A zero length or one that runs past the end stops the walk, which could
            // otherwise loop or read outside the reply.
            for (size_t at = 30; at + 1 < data.size();) {
                const size_t n = uint8_t(data[at]);
                if (n == 0 || at + 1 + n > data.size()) break;
                if (data[at + 1] == 'D') r.text = data.substr(at + 2, n - 1);
                if (data[at + 1] == 'H') r.code = data.substr(at + 2, 2);
                at += 1 + n;
            }
            out.push_back(r);
        }
        return out;
    }
    // Looks in the records of every file under audit, whatever their type, so it proves that a
    // text was traced but not when. Fresh() between cases keeps one case from finding the trace of
    // another.
    bool Traced(const std::string& text)
    {
        for (const std::string& name : fwtest::ListDir("audit"))
            for (const auto& r : fwtest::ReadAuditFile("audit/" + name, constants_))
                if (r.data.find(text) != std::string::npos) return true;
        return false;
    }
    // A missing file, section or key reads as "". Tests that must tell a missing file from an
    // empty value use fwtest::Exists() too.
    std::string Ini(const char* file, const char* section, const char* key)
    {
        char value[1024] = "";
        NV_InifileGetString(section, key, "", value, sizeof value, (std::string(kDir) + file).c_str());
        return value;
    }
    // The table asked for last, or "" when nothing was sent or bit 70 is absent. The audit is read
    // again at each call, so the value changes after each Answer().
    std::string LastCode() { return Sent().empty() ? "" : Sent().back()[70]; }
    // The continuation key of the last 0800: the version, then the place in the table where the
    // next block is to start.
    std::string LastKey() { return Sent().empty() ? "" : Sent().back()[62]; }

    // A fresh tree whose installed file of the table holds key=ANTERIOR in section; a terminal's
    // load request in which only that table changed, its load under way: the next 0800 asks for
    // the table's first part (the EMV part comes first and is answered when the table is another).
    void StartLoadOfOneTable(int table, const char* file, const char* section, const char* key)
    {
        // Has to come first, as it builds the tree the old file is then written into. That file is
        // the proof for the callers: ANTERIOR must survive a load that is abandoned.
        Fresh();
        WriteConfig(std::string(kDir) + file + ".ini", std::string("[") + section + "]\n" + key + "=ANTERIOR\n");
        NV_InifileCacheClear();
        Handle(240, {"31"});
        // Status 1 marks a table still to be loaded and 0 one to pass over. The loop starts at 1
        // because the 0800 of table 061, index 0, has already gone out and its state must stay as
        // it is.
        for (int t = 1; t < kTableKinds; ++t) Company().tableLoad.tables[t].status = t == table ? 1 : 0;
        if (table != 0) {
            // Part "999" is the last one, so this one answer completes 061 and the module moves to
            // the marked table: index 3 gives "06" + "4".
            Answer("061", EmvPart("999", '1', kAid));
            ASSERT_EQ(LastCode(), "06" + std::to_string(table + 1));
        }
    }
};

// Newer than the 2026010101 that SetUp() gives each table. In the sign-on list it marks a table as
// changed, and in blocks it is the version that ends up in the continuation key and in the
// installed file.
const std::string kStamp = "2026020202";

// ----- sign-on -----------------------------------------------------------------------------------

TEST_F(TableLoad, SignOnAnswerLoadsTheChangedTablesOnly)
{
    struct Case {
        const char* what;
        // Two digits of count, then entries of 13 characters: table code 3, version 10.
        // "0632026020202" is table 063 at 2026020202. The cut entry has 11 characters, and in the
        // last case the one changed table is the sixth entry, beyond the five that are read.
        std::string list;      // entries after the host key
        const char* firstCode;  // "" when nothing follows the sign-on
    } cases[] = {
        {"all current", "03" "0612026010101" "0622026010101" "0652026010101", ""},
        {"063 and 065 changed", "05" "0612026010101" "0622026010101" "0632026020202" "0642026010101"
                                "0652026020202", "063"},
        {"an entry cut short is not read", "02" "0612026010101" "06220260202", ""},
        {"codes outside the list are passed over", "02" "0012026020202" "0652026020202", "065"},
        {"more than five entries count as five", "09" "0612026010101" "0612026010101" "0612026010101"
                                                 "0612026010101" "0612026010101" "0622026020202", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        // Fresh() gives a company that the test must first put back to needing a sign-on; the
        // approved answer is what turns it to ready.
        Company().state = kCompanyNeedsSignOn;
        SetRequest(banktest::Request({}, 1, 48));
        {
            fwtest::FdCapture capture(1);
            ASSERT_EQ(send_company_signon(&Company(), SignOnTerminalOfRequest()), 1);
        }
        ASSERT_EQ(LastCode(), "001");
        Answer("001", kHostKey + k.list);
        EXPECT_EQ(Company().state, kCompanyReady);
        EXPECT_STREQ(Company().signOnKey, kHostKey);
        EXPECT_EQ(Bank().answerLog.main[kLogState], kTrnFinished);
        const auto sent = Sent();
        if (!*k.firstCode) {
            EXPECT_EQ(sent.size(), 1u);
            EXPECT_EQ(PendingExchanges().count, 0);
        } else {
            ASSERT_EQ(sent.size(), 2u);
            // Tables are asked for one at a time: with 063 and 065 changed, only 063 has been
            // requested at this point.
            EXPECT_EQ(sent[1].at(70), k.firstCode);
            // The first request of a table carries the start values.
            EXPECT_EQ(sent[1].at(62), "00000000" "00" "000");
            // A table request is logged under transaction code 12, the same code the result reply
            // of a terminal load carries.
            EXPECT_EQ(Bank().requestLog.main[kLogTrnCode], 12);
            EXPECT_STREQ(reinterpret_cast<const char*>(Bank().requestLog.main + kLogProcessingCode), "000000");
        }
        EXPECT_TRUE(Replies().empty());
    }
}

TEST_F(TableLoad, RefusedSignOnFailsTheCompanyAndLoadsNothing)
{
    Company().state = kCompanyNeedsSignOn;
    SetRequest(banktest::Request({}, 1, 48));
    {
        fwtest::FdCapture capture(1);
        ASSERT_EQ(send_company_signon(&Company(), SignOnTerminalOfRequest()), 1);
    }
    // A list that would start a load of 063 if it were read, so that the single message expected
    // below really shows the effect of the response code.
    const std::string list = kHostKey + std::string("01") + "0632026020202";
    Answer("05", "001", &list);
    EXPECT_EQ(Company().state, kCompanyNeedsSignOn);
    EXPECT_EQ(Company().signOnKey[0], 0) << "a refused answer is not read";
    EXPECT_EQ(Sent().size(), 1u);
}

// Sign-on answer listing 063 and 065 as changed; 063 in one block, 065 in blocks of 3, then 2.
TEST_F(TableLoad, SignOnLoadOfTwoTablesWritesBuiltInBrandsAndInstallsBoth)
{
    Company().state = kCompanyNeedsSignOn;
    SetRequest(banktest::Request({}, 1, 48));
    {
        fwtest::FdCapture capture(1);
        ASSERT_EQ(send_company_signon(&Company(), SignOnTerminalOfRequest()), 1);
    }
    Answer("001", kHostKey + std::string("02") + "0632026020202" + "0652026020202");
    ASSERT_EQ(LastCode(), "063");
    // Thirteen zeros: 8 of date, 2 of sequence and 3 of position.
    EXPECT_EQ(LastKey(), "0000000000000");

    // "006" is the brand code of the block. It is not part of the product record but is put in
    // front of it in the file.
    Answer("063", Block(63, kStamp, true, {Product("0048", "003000", "CREDITO A VISTA")}, -1, "006"));
    // Table 063 is complete here but still a .tmp file: installation waits until the last table of
    // the load has been dealt with.
    EXPECT_EQ(Ini("TAB063PARAMS.tmp", "params", "item_1"), "006" + Product("0048", "003000", "CREDITO A VISTA"));
    EXPECT_EQ(Ini("TAB063PARAMS.tmp", "geral", "NumeroParams"), "1");
    ASSERT_EQ(LastCode(), "065");
    EXPECT_EQ(LastKey(), "0000000000000");

    Answer("065", Block(65, kStamp, false, {Brand("101", "HOST UM"), Brand("102", "HOST DOIS"), Brand("103", "HOST TRES")}));
    const char* const builtIn[] = {"DRAVONEL", "VISA", "MASTERCARD", "AMEX", "DINERS", "ELO", "HIPERCARD", "CABAL"};
    // Item numbers start at 1, and the item holds the brand's number in 3 digits and its name
    // padded to 30: item_2 is "002" and "VISA" with its padding.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(Ini("TAB065BANDEIRA.tmp", "bandeiras", ("item_" + std::to_string(i + 1)).c_str()),
                  Digits(i + 1, 3) + Pad(builtIn[i], 30));
    // After the first block the file holds the eight built-in brands and the count does not
    // include 101 to 103, although the key goes on from 103.
    EXPECT_EQ(Ini("TAB065BANDEIRA.tmp", "geral", "NumeroBandeira"), "8");
    ASSERT_EQ(LastCode(), "065");
    EXPECT_EQ(LastKey(), kStamp + "103") << "the stamp and the last brand of the block";

    // The last block triggers the installation. Its two brands follow the built-in ones as items 9
    // and 10, hence the count 8 + 2 = 10.
    Answer("065", Block(65, kStamp, true, {Brand("104", "HOST QUATRO"), Brand("105", "HOST CINCO")}));
    EXPECT_EQ(Ini("TAB065BANDEIRA.ini", "bandeiras", "item_9"), Brand("104", "HOST QUATRO"));
    EXPECT_EQ(Ini("TAB065BANDEIRA.ini", "bandeiras", "item_10"), Brand("105", "HOST CINCO"));
    EXPECT_EQ(Ini("TAB065BANDEIRA.ini", "geral", "NumeroBandeira"), "10");
    EXPECT_EQ(Ini("TAB065BANDEIRA.ini", "geral", "timestamp"), kStamp);
    EXPECT_EQ(Ini("TAB063PARAMS.ini", "geral", "timestamp"), kStamp);
    EXPECT_FALSE(fwtest::Exists(std::string(kDir) + "TAB065BANDEIRA.tmp"));
    // State 13 is a load that ran to its end; 12 is one under way and 14 one that was broken off.
    EXPECT_EQ(Company().tableLoadState, 13);
    // The installed file has also been read into the company's tables in memory, which is where
    // FindBrandName() gets 104 from.
    EXPECT_EQ(Company().tables.brand_count, 10);
    char name[31];
    ASSERT_EQ(FindBrandName(&Company(), "104", name), 1);
    EXPECT_STREQ(name, "HOST QUATRO");
    // The four are the sign-on, one request for 063 and two for 065.
    EXPECT_EQ(Sent().size(), 4u) << "nothing follows the last block";
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_TRUE(Replies().empty()) << "no terminal asked for this load: no waiting text, no result";
}

// ----- terminal load -----------------------------------------------------------------------------

TEST_F(TableLoad, TerminalLoadWithAShortBlockReportsOneFailedTable)
{
    Handle(240, {"31"});
    ASSERT_EQ(LastCode(), "061");
    EXPECT_EQ(LastKey(), "0000000000000");
    EXPECT_EQ(Company().tableLoadState, 12);
    EXPECT_TRUE(Replies().empty());

    Answer("061", EmvPart("999", '1', kAid));
    ASSERT_EQ(LastCode(), "062");
    // The start key of 062 is longer than the others: after the ten of the version come both ends
    // of a range, 6 digits each, and its two letters, blank at the start.
    EXPECT_EQ(LastKey(), "0000000000" "000000" "000000" "  ");

    // A second load request meanwhile is refused and the running load goes on.
    Handle(240, {"31"}, "TERM0002");
    // The first is the waiting text sent when 061 was answered, the second the refusal to
    // TERM0002.
    ASSERT_EQ(Replies().size(), 2u);
    EXPECT_EQ(Replies()[1].result, 0xFF);
    EXPECT_EQ(Replies()[1].text, "Ha carga de tabelas em andamento.");
    EXPECT_EQ(Replies()[1].code, "99");
    EXPECT_EQ(Replies()[1].terminal, "TERM0002");
    EXPECT_EQ(PendingExchanges().count, 1);
    EXPECT_STREQ(Company().tableLoad.load_table_code, "062");

    Answer("062", Block(62, kStamp, true, {Bin("550000", "559999", 'C', 'N', "010")}));
    Answer("063", Block(63, kStamp, true, {Product("0048", "003000", "CREDITO")}));
    ASSERT_EQ(LastCode(), "064");
    // Two messages announced, one carried.
    Answer("064", Block(64, kStamp, true, {Message("01", "SENHA INVALIDA")}, 2));
    EXPECT_TRUE(Traced("Tab064MSG com Tamanho errado"));
    ASSERT_EQ(LastCode(), "065") << "the load goes on with the next table";
    Answer("065", Block(65, kStamp, true, {Brand("101", "HOST UM")}));

    const std::vector<Reply> replies = Replies();
    // Four waiting texts, one after each of 061 to 064, the refusal at index 1 and the result at
    // index 5. The abandoned 064 brings a waiting text too, as the load goes on after it.
    ASSERT_EQ(replies.size(), 6u);
    for (size_t i : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(replies[i].text, "Aguarde processamento");
        EXPECT_EQ(replies[i].result, 0);
        // Waiting texts carry code 15 and the result code 12, so a terminal can tell them apart
        // without the text.
        EXPECT_EQ(replies[i].trnCode, 15);
        EXPECT_EQ(replies[i].size, 53u);
        EXPECT_EQ(replies[i].terminal, "TERM0001");
        EXPECT_EQ(replies[i].slot, 0x1234);
    }
    EXPECT_EQ(replies[5].text, "FALHOU A CARGA DE 1 TABELA(S)");
    EXPECT_EQ(replies[5].result, 99);
    EXPECT_EQ(replies[5].trnCode, 12);
    EXPECT_EQ(replies[5].slot, 0x1234);
    EXPECT_EQ(replies[5].terminal, "TERM0001");
    // Still 13 with a failed table: one abandoned table does not break off the load, and its
    // failure shows in the result text and code 99.
    EXPECT_EQ(Company().tableLoadState, 13);
    EXPECT_EQ(Company().terminalWaitsLoad, 0);

    // The complete tables are installed; the abandoned one is not.
    EXPECT_EQ(Ini("TAB061EMV.ini", "DadosDoEstabelecimento", "Aid_01"), "2841" + kAid);
    EXPECT_EQ(Ini("TAB062BINS.ini", "bins", "item_1"), "550000-559999CN010");
    EXPECT_EQ(Ini("TAB063PARAMS.ini", "params", "item_1"), "010" + Product("0048", "003000", "CREDITO"));
    EXPECT_FALSE(fwtest::Exists(std::string(kDir) + "TAB064MSG.ini"));
    EXPECT_EQ(Ini("TAB065BANDEIRA.ini", "geral", "NumeroBandeira"), "8");
    ASSERT_EQ(Company().tables.bin_count, 1);
    // The brand is three characters without a terminator, so it is compared by length.
    EXPECT_EQ(std::string(Company().tables.bins[0].brand, 3), "010");
    EXPECT_EQ(PendingExchanges().count, 0);
}

// The result the terminal reads at the end of a load by how it ended.
TEST_F(TableLoad, TerminalLoadResults)
{
    enum class End { Complete, InstallFails4, InstallFails5, Refused };
    // The text does not simply follow the number of failures: four failed installations give the
    // general text, five the one with the number, as a single abandoned table does in the test
    // above.
    struct Case {
        const char* what;
        End end;
        uint8_t result;
        const char* text;
    } cases[] = {
        {"all installed", End::Complete, 0, "CARGA DE TABELAS CONCLUIDA"},
        {"four fail to install", End::InstallFails4, 99, "CARGA DE TABELAS FALHOU"},
        {"five fail to install", End::InstallFails5, 99, "FALHOU A CARGA DE 5 TABELA(S)"},
        {"refused by the host", End::Refused, 99, "CARGA DE TABELAS FOI NEGADA"},
    };
    // One answer that completes each table, keyed by its bit 70, so the loop below can answer
    // whatever the module asks for.
    const std::map<std::string, std::string> whole = {
        {"061", EmvPart("999", '2', std::string(607, 'K'))},
        {"062", Block(62, kStamp, true, {Bin("400000", "499999", 'D', ' ', "002")})},
        {"063", Block(63, kStamp, true, {Product("0032", "002000", "DEBITO")})},
        {"064", Block(64, kStamp, true, {Message("05", "NAO AUTORIZADA")})},
        {"065", Block(65, kStamp, true, {Brand("101", "HOST UM")})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        // A directory in place of an installed file makes its installation fail.
        const char* const installed[] = {"TAB061EMV.ini", "TAB062BINS.ini", "TAB063PARAMS.ini", "TAB064MSG.ini",
                                         "TAB065BANDEIRA.ini"};
        // Blocks the first files of the list: with 4 only TAB065BANDEIRA.ini can still be
        // installed, with 5 none.
        const int blocked = k.end == End::InstallFails4 ? 4 : k.end == End::InstallFails5 ? 5 : 0;
        for (int i = 0; i < blocked; ++i) WriteConfig(std::string(kDir) + installed[i] + "/x", "");
        Handle(240, {"31"});
        if (k.end == End::Refused) {
            Answer("061", EmvPart("999", '1', kAid));
            Answer("05", "062", nullptr);
        } else {
            // Stops as soon as nothing is pending, with five answers as the limit, so a load that
            // keeps asking cannot loop for ever.
            for (int part = 0; part < 5 && PendingExchanges().count; ++part) Answer(LastCode(), whole.at(LastCode()));
        }
        const std::vector<Reply> replies = Replies();
        ASSERT_FALSE(replies.empty());
        EXPECT_EQ(replies.back().text, k.text);
        EXPECT_EQ(replies.back().result, k.result);
        EXPECT_EQ(Company().terminalWaitsLoad, 0);
        EXPECT_EQ(PendingExchanges().count, 0);
        // Tables complete before a refusal are installed.
        if (k.end == End::Refused) {
            // State 14 although 061 was installed: the refusal breaks off the load, but what was
            // complete before it is kept.
            EXPECT_EQ(Company().tableLoadState, 14);
            EXPECT_EQ(Ini("TAB061EMV.ini", "DadosDoEstabelecimento", "Aid_01"), "2841" + kAid);
        }
    }
}

// A temporary file left by an interrupted load never leaks into the next load of its table.
TEST_F(TableLoad, EveryLoadOfATableStartsFromAnEmptyFile)
{
    // Two old items against one new: if the load merely wrote over the file, item_2 and a wrong
    // count would remain and be installed.
    WriteConfig(std::string(kDir) + "TAB064MSG.tmp", "[geral]\nNumeroMsg=2\n[mensagens]\nitem_1=01VELHA\nitem_2=02VELHA\n");
    NV_InifileCacheClear();
    Handle(240, {"31"});
    for (int t = 0; t < kTableKinds; ++t) Company().tableLoad.tables[t].status = t == 3 ? 1 : 0;
    Answer("061", EmvPart("999", '1', kAid));
    ASSERT_EQ(LastCode(), "064");
    Answer("064", Block(64, kStamp, true, {Message("07", "NOVA")}));
    EXPECT_EQ(Replies().back().text, "CARGA DE TABELAS CONCLUIDA");
    EXPECT_EQ(Replies().back().result, 0);
    EXPECT_EQ(Ini("TAB064MSG.ini", "geral", "NumeroMsg"), "1");
    EXPECT_EQ(Ini("TAB064MSG.ini", "mensagens", "item_1"), Message("07", "NOVA"));
    EXPECT_EQ(Ini("TAB064MSG.ini", "mensagens", "item_2"), "");
    char text[41];
    // The message is found in memory by its code and comes back without the padding of the record;
    // the buffer has room for 40 characters and the terminator.
    ASSERT_EQ(FindMessageText(&Company(), "07", text), 1);
    EXPECT_STREQ(text, "NOVA");
}

// The first 0800 of a terminal load that cannot be built ends the load, and the terminal hears of it.
TEST_F(TableLoad, TerminalLoadWhoseFirstRequestCannotBeBuiltFails)
{
    // An empty establishment keeps the 0800 from being built, so the failure comes before anything
    // is sent or any exchange is entered.
    Company().establishment[0] = 0;
    Handle(240, {"31"});
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(PendingExchanges().count, 0);
    EXPECT_EQ(Company().tableLoadState, 14);
    EXPECT_EQ(Company().terminalWaitsLoad, 0);
    // The result is the only reply, since the waiting text follows an answer of the host and none
    // came.
    ASSERT_EQ(Replies().size(), 1u);
    EXPECT_EQ(Replies()[0].result, 99);
    EXPECT_EQ(Replies()[0].text, "CARGA DE TABELAS FALHOU");
    EXPECT_EQ(Replies()[0].slot, 0x1234);
    EXPECT_EQ(Replies()[0].terminal, "TERM0001");

    // A later request starts over.
    std::strcpy(Company().establishment, "000001234567890");
    // Accepted because state 14 does not count as a load under way; a state left at 12 would have
    // the request refused as in the test with TERM0002.
    Handle(240, {"31"});
    EXPECT_EQ(LastCode(), "061");
    EXPECT_EQ(Company().tableLoadState, 12);
}

// ----- the readers of field 62 -------------------------------------------------------------------

// A block that is not the last: what the file gets and the key the next 0800 carries.
TEST_F(TableLoad, BlockRecordsAndContinuationKeys)
{
    // What follows the version in the key depends on the table: for 062 the whole last range with
    // its letters (200000299999DS), for 063 the brand code of the block and not the product, for
    // 064 and 065 the code of the last record.
    struct Case {
        int table;
        std::string block;
        const char* file;
        const char* section;
        std::string item1;
        const char* countKey;
        std::string key;  // bit 62 of the next 0800
    } cases[] = {
        {62, Block(62, kStamp, false, {Bin("100000", "199999", 'C', 'N', "001"), Bin("200000", "299999", 'D', 'S', "002")}),
         "TAB062BINS.tmp", "bins", "100000-199999CN001", "NumeroBins", kStamp + "200000299999DS"},
        {63, Block(63, kStamp, false, {Product("0048", "003000", "A"), Product("0056", "003800", "B")}, -1, "004"),
         "TAB063PARAMS.tmp", "params", "004" + Product("0048", "003000", "A"), "NumeroParams", kStamp + "004"},
        {64, Block(64, kStamp, false, {Message("01", "UM"), Message("07", "SETE")}), "TAB064MSG.tmp", "mensagens",
         Message("01", "UM"), "NumeroMsg", kStamp + "07"},
        {65, Block(65, kStamp, false, {Brand("201", "X"), Brand("202", "Y")}), "TAB065BANDEIRA.tmp", "bandeiras",
         Pad("001DRAVONEL", 33), "NumeroBandeira", kStamp + "202"},
        // A block without records keeps the previous key.
        {64, Block(64, kStamp, false, {}), "TAB064MSG.tmp", "mensagens", "", "NumeroMsg", kStamp + "00"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.table);
        Fresh();
        Handle(240, {"31"});
        for (int t = 0; t < kTableKinds; ++t)
            if (t != k.table - 61) Company().tableLoad.tables[t].status = 0;
        // The terminal load asked for 061: the next one asked is this table.
        Answer("061", EmvPart("999", '0', "XX" + kStamp));
        // Table 62 gives "06" + "2": the status array is indexed from 61, the codes of the table
        // requests end in the index plus one.
        ASSERT_EQ(LastCode(), "06" + std::to_string(k.table - 60));
        Answer(LastCode(), k.block);
        EXPECT_EQ(Ini(k.file, k.section, "item_1"), k.item1);
        EXPECT_EQ(LastCode(), "06" + std::to_string(k.table - 60)) << "the same table goes on";
        EXPECT_EQ(LastKey(), k.key);
    }
}

TEST_F(TableLoad, BlocksOfWrongSizeAreAbandoned)
{
    // Each block is wrong in one way. The last case keeps the 14 characters of header and 41 of
    // the record, so the record ends early while header and count are right.
    struct Case {
        const char* what;
        std::string block;
    } cases[] = {
        {"count larger than the records", Block(64, kStamp, true, {Message("01", "UM")}, 2)},
        {"count not a number", kStamp + "N0A1" + Message("01", "UM")},
        {"header cut short", kStamp + "N0"},
        {"record cut short", Block(64, kStamp, true, {Message("01", "UM")}).substr(0, 14 + 41)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        Handle(240, {"31"});
        for (int t = 0; t < kTableKinds; ++t) Company().tableLoad.tables[t].status = t == 3 ? 1 : 0;
        Answer("061", EmvPart("999", '1', kAid));
        ASSERT_EQ(LastCode(), "064");
        Answer("064", k.block);
        EXPECT_TRUE(Traced("Tab064MSG com Tamanho errado"));
        EXPECT_EQ(Company().tableLoad.tables[3].status, 4);
        // Nothing of the block is stored, not even the complete record of the first case.
        EXPECT_EQ(Ini("TAB064MSG.tmp", "mensagens", "item_1"), "");
        EXPECT_EQ(Replies().back().text, "FALHOU A CARGA DE 1 TABELA(S)");
    }
}

// A record with a line break or a zero byte cannot be one value of the table file: the table is
// abandoned, never installed with a hole that would end its reading at that item.
TEST_F(TableLoad, RecordsTheFileCannotHoldAbandonTheirTable)
{
    std::string nulBin = Bin("100000", "199999", 'C', 'N', "001");
    // Set after the record is built, because a zero byte inside a literal would end the string
    // there. The std::string keeps its full length, so the block has the right size and fails for
    // its content alone.
    nulBin[0] = '\0';
    struct Case {
        const char* what;
        int table;  // 0 for 061 ... 4 for 065
        std::string bit62;
        const char* file;  // without the extension
        const char* section;
        const char* key;
        const char* traceName;
    } cases[] = {
        {"message with a line break after a good one", 3,
         Block(64, kStamp, true, {Message("01", "UM"), Message("02", "LINHA\nDOIS")}), "TAB064MSG", "mensagens",
         "item_1", "Tab064MSG"},
        {"range that starts with a zero byte", 1, Block(62, kStamp, true, {nulBin}), "TAB062BINS", "bins", "item_1",
         "Tab062BINS"},
        {"brand code of a products block with a carriage return", 2,
         Block(63, kStamp, true, {Product("0048", "003000", "A")}, -1, "0\r1"), "TAB063PARAMS", "params", "item_1",
         "Tab063PARAMS"},
        {"AID with a carriage return", 0, EmvPart("999", '1', "AID\r1"), "TAB061EMV", "DadosDoEstabelecimento",
         "Aid_01", "Tab061EMV"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // An ASSERT in the helper returns from the helper alone; this wrapper stops the test too,
        // so no case goes on with a load that was not set up.
        ASSERT_NO_FATAL_FAILURE(StartLoadOfOneTable(k.table, k.file, k.section, k.key));
        Answer(LastCode(), k.bit62);
        EXPECT_TRUE(Traced(std::string(k.traceName) + " com registro invalido"));
        EXPECT_EQ(Company().tableLoad.tables[k.table].status, 4);
        // In the first case the good message ahead of the bad one is not left in the file either:
        // the table is given up as a whole.
        EXPECT_EQ(Ini((std::string(k.file) + ".tmp").c_str(), k.section, k.key), "");
        EXPECT_EQ(Ini((std::string(k.file) + ".ini").c_str(), k.section, k.key), "ANTERIOR");
        ASSERT_FALSE(Replies().empty());
        EXPECT_EQ(Replies().back().text, "FALHOU A CARGA DE 1 TABELA(S)");
    }
}

// The rewrite of the file named g_unwritable fails (the ini layer puts every change in place by
// a rename); every other rename is done.
const char* g_unwritable = "";

// Takes the place of nv_sys.rename and compares the end of the target path with g_unwritable. An
// empty name matches each path, so the name has to be set before this function is put in. The
// length is checked first because the subtraction would wrap for a target shorter than the name.
int FailingRename(const char* from, const char* to)
{
    const std::string target = to, name = g_unwritable;
    if (target.size() >= name.size() && target.compare(target.size() - name.size(), name.size(), name) == 0) {
        errno = ENOSPC;
        return -1;
    }
    return std::rename(from, to);
}

// A table whose temporary file refuses the records of a part is abandoned at once: its load does
// not go on to install, and report as loaded, a file with a hole where that part belongs.
TEST_F(TableLoad, TablesWhoseTemporaryFileCannotBeWrittenAreAbandoned)
{
    // Neither part is the last one, so the load is still in the middle of the table when the write
    // fails, and the first part is already in the file.
    struct Case {
        const char* what;
        int table;
        std::string first;    // stored
        std::string failing;  // a further part, refused by the file
        const char* file;
        const char* section;
        const char* key;
        const char* traceName;
    } cases[] = {
        {"message block", 3, Block(64, kStamp, false, {Message("01", "UM")}),
         Block(64, kStamp, false, {Message("02", "DOIS")}), "TAB064MSG", "mensagens", "item_1", "Tab064MSG"},
        {"brand block", 4, Block(65, kStamp, false, {Brand("201", "X")}), Block(65, kStamp, false, {Brand("202", "Y")}),
         "TAB065BANDEIRA", "bandeiras", "item_1", "Tab065BANDEIRA"},
        {"AID", 0, EmvPart("001", '1', kAid), EmvPart("002", '1', kAid), "TAB061EMV", "DadosDoEstabelecimento",
         "Aid_01", "Tab061EMV"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_NO_FATAL_FAILURE(StartLoadOfOneTable(k.table, k.file, k.section, k.key));
        Answer(LastCode(), k.first);
        // Checks that the first part was really stored; otherwise the failure below could be that
        // of a load which had never written anything.
        ASSERT_NE(Ini((std::string(k.file) + ".tmp").c_str(), k.section, k.key), "");
        const std::string temp = std::string(k.file) + ".tmp";
        // Holds a pointer into temp, which therefore has to live until the rename is put back
        // below.
        g_unwritable = temp.c_str();
        nv_sys.rename = FailingRename;
        Answer(LastCode(), k.failing);
        // The real calls return before the checks and before the next case, whose Fresh() writes
        // files again. The cache is then cleared so that Ini() reads what is on disk and not a
        // change that never got there.
        NV_SyscallReset();
        NV_InifileCacheClear();
        EXPECT_TRUE(Traced(std::string(k.traceName) + " nao gravada no arquivo temporario"));
        EXPECT_EQ(Company().tableLoad.tables[k.table].status, 4);
        EXPECT_EQ(Ini((std::string(k.file) + ".ini").c_str(), k.section, k.key), "ANTERIOR");
        ASSERT_FALSE(Replies().empty());
        EXPECT_EQ(Replies().back().text, "FALHOU A CARGA DE 1 TABELA(S)");
    }
}

TEST_F(TableLoad, EmvPartsByRecordKind)
{
    // The value is the record from its length digits on, as it came. The cut record announces 50,
    // carries 9 characters and is stored as "0501SHORT". An unknown kind writes nothing, yet its
    // part number still goes into the next key, so the load moves on.
    struct Case {
        const char* what;
        std::string part;
        const char* key;       // "" when nothing is written
        std::string value;
        const char* countKey;  // "" when the kind has no count
        std::string lastPart;
        bool complete;
    } cases[] = {
        {"AID", EmvPart("001", '1', "AID1"), "Aid_01", "0081AID1", "NumeroAid", "001", false},
        {"CA key", EmvPart("002", '2', "KEY"), "CaKey_01", "0072KEY", "NumeroCaKey", "002", false},
        {"revoked certificate", EmvPart("003", '3', "REV"), "Tab3_CertRev_01", "0073REV", "", "003", false},
        {"issuer key", EmvPart("004", '4', "ISS"), "Tab4_ChaveEmissor_01", "0074ISS", "", "004", false},
        {"unknown kind", EmvPart("005", '9', "XYZ"), "", "", "", "005", false},
        {"record cut at the end of the field", "006" "050" "1" "SHORT", "Aid_01", "0501SHORT", "NumeroAid", "006",
         false},
        {"last part with a record", EmvPart("999", '2', "LAST"), "CaKey_01", "0082LAST", "NumeroCaKey", "999", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        Handle(240, {"31"});
        Answer("061", k.part);
        if (*k.key) {
            EXPECT_EQ(Ini("TAB061EMV.tmp", "DadosDoEstabelecimento", k.key), k.value);
        } else {
            EXPECT_FALSE(fwtest::Exists(std::string(kDir) + "TAB061EMV.tmp"));
        }
        if (*k.countKey) {
            EXPECT_EQ(Ini("TAB061EMV.tmp", "geral", k.countKey), "1");
        }
        // Status 3 is a table received in full, 2 one with parts still to come. Part number "999"
        // makes the difference, not the kind of record.
        EXPECT_EQ(Company().tableLoad.tables[0].status, k.complete ? 3 : 2);
        if (!k.complete) {
            EXPECT_EQ(LastCode(), "061");
            // The version stays at zeros because no part of kind '0' was received; the part number
            // alone moves on.
            EXPECT_EQ(LastKey(), "00000000" "00" + k.lastPart);
        } else {
            EXPECT_EQ(LastCode(), "062");
        }
    }
}

TEST_F(TableLoad, EmvHeaderGivesTheVersionOfTheNextRequest)
{
    Handle(240, {"31"});
    // Kind '0' is the header: the version is taken from behind its first two characters. It is
    // kept for the table, so the keys after parts 002 and 003 still carry it.
    Answer("061", EmvPart("001", '0', "XX" + kStamp));
    EXPECT_EQ(LastKey(), kStamp + "001");
    Answer("061", EmvPart("002", '1', "AID1"));
    Answer("061", EmvPart("003", '1', "AID2"));
    // The second AID gets the next number of its kind, and the count follows it: Aid_02 and
    // NumeroAid 2.
    EXPECT_EQ(Ini("TAB061EMV.tmp", "DadosDoEstabelecimento", "Aid_02"), "0081AID2");
    EXPECT_EQ(Ini("TAB061EMV.tmp", "geral", "NumeroAid"), "2");
    EXPECT_EQ(LastKey(), kStamp + "003");
}

TEST_F(TableLoad, AnswersWithoutUsableDataEndTheLoad)
{
    // Unlike a block of wrong size, which costs one table, these answers break off the whole load:
    // state 14, the general failure text and no second 0800.
    struct Case {
        const char* what;
        std::string bit70;
        bool withBit62;
        std::string bit62;
    } cases[] = {
        {"no field 62", "061", false, ""},
        {"field 62 of two characters", "062", true, "00"},
        {"table code outside the list", "066", true, EmvPart("999", '1', "AID1")},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        Handle(240, {"31"});
        // A null pointer means no field 62 at all, which is not the same case as a field that is
        // too short.
        Answer("00", k.bit70, k.withBit62 ? &k.bit62 : nullptr);
        EXPECT_EQ(Company().tableLoadState, 14);
        EXPECT_EQ(Replies().back().text, "CARGA DE TABELAS FALHOU");
        EXPECT_EQ(Sent().size(), 1u);
    }
}

}  // namespace
