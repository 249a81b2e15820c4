// Receipt-reprint database: the switch, rows stored and switched as a reader of the file sees
// them, card masking, the primary key, owner-only file and directory, an existing file reopened,
// a failed start-up and the late open, malformed and locked databases, and two runtime threads
// writing at once.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "framework_test_support.h"
#include "nv_path.h"
#include "nv_test_support.h"
#include "nv_thread_local.h"
#include "reimpr_cupom_tarvo.h"
#include "server_core.h"
#include "nv_runtime_thread.h"

using fwtest::Exists;
using fwtest::ListDir;
using fwtest::ReadFile;

namespace {

// All paths in these tests are relative, so the database, config/, audit/ and tmp/ are looked up
// from the working directory of the test process.
const char kDir[] = "log/basico/reimpr_c";
const char kDb[] = "log/basico/reimpr_c/reimpr_c.db";
// Tests compare whole strings against these two, because the texts differ by little more than the
// leading "Nao".
const char kNotOpened[] = "Nao conseguiu abrir arquivos de controle de reimpressao";
const char kOpenedLate[] = "Conseguiu abrir arquivos de controle de reimpressao";

using nvtest::RuntimeThread;

// Uses local time through localtime_r, which fills the caller's struct and so shares no static
// buffer with other threads.
std::string Today(const char* format)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // Sixteen bytes hold the longest format used here, "%Y%m%d", which needs eight characters and
    // the terminator. strftime leaves the buffer unspecified when the result does not fit, so a
    // longer format needs a larger buffer.
    char out[16];
    strftime(out, sizeof out, format, &tm);
    return out;
}

// A row as a reader of the file sees it (every column as text; NULL as "<null>").
using Row = std::vector<std::string>;

// Our own connection to the file, as the programs that print copies have.
class Reader {
public:
    // Being a separate connection, it sees only what the module has committed, and the batch tests
    // depend on that. The directory of the path must already exist, since SQLite creates the file
    // but not its parents. The open is checked with EXPECT because a fatal ASSERT cannot be used
    // in a constructor.
    explicit Reader(const char* path = kDb)
    {
        EXPECT_EQ(sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
        // Waits up to five seconds for a lock, so that a brief write by the module does not fail a
        // query.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Reader() { sqlite3_close_v2(db_); }
    // Runs one statement and returns its rows as text; the params fill the "?" marks from left to
    // right.
    std::vector<Row> Query(const std::string& sql, const std::vector<std::string>& params = {})
    {
        std::vector<Row> rows;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        // SQLite numbers parameters from 1, hence i + 1. SQLITE_TRANSIENT makes it copy the text
        // at once.
        for (size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, int(i + 1), params[i].data(), int(params[i].size()), SQLITE_TRANSIENT);
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            for (int c = 0; c < sqlite3_column_count(st); ++c) {
                // The text is fetched before its length: sqlite3_column_text may convert the
                // value, as for an integer column, and sqlite3_column_bytes then gives the size of
                // the converted text. Building the string with that length keeps bytes after an
                // embedded zero.
                const unsigned char* t = sqlite3_column_text(st, c);
                row.push_back(t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st, c)))
                                : "<null>");
            }
            rows.push_back(row);
        }
        // Finalizing also ends the read transaction of the SELECT. Left open, it would pin this
        // connection to an old snapshot, and later queries would miss newer commits.
        sqlite3_finalize(st);
        return rows;
    }
    // The receipt of the key, in the column order of the table; empty when absent.
    Row Receipt(const std::string& nsu, const std::string& company = "EMP00001", const std::string& codIf = "5")
    {
        // The date is not part of the lookup. More than one match fails the check below, though
        // the first row is still returned.
        auto rows = Query("SELECT * FROM CupomTrn WHERE NsuHost = ? AND Empresa = ? AND CodIf = ?",
                          {nsu, company, codIf});
        EXPECT_LE(rows.size(), 1u);
        return rows.empty() ? Row() : rows[0];
    }
    // Returns the SQLite code for the caller to assert. sqlite3_exec accepts several statements
    // separated by semicolons, which the trigger set-up uses.
    int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    sqlite3* db_ = nullptr;
};

// Positions in the row that SELECT * gives, so the order must follow the table definition.
// kColumns comes last and is therefore the column count, 17; tests check the row size against it
// before indexing.
enum Column {
    kNsu, kData, kCodIf, kEmpresa, kHora, kCupomEstab, kRodapeEstab, kCupomCliente, kRodapeCliente,
    kPulaLinha, kValor, kProduto, kCartao, kPdv, kExtra, kCodTrn, kAtivo, kColumns
};

// The module keeps its state for the whole process, so the fixture resets it both before and after
// each test. A test then starts with nothing open, and a shortened busy timeout does not leak into
// the next one.
class Reprint : public fwtest::InstallTree {
protected:
    void SetUp() override
    {
        fwtest::InstallTree::SetUp();
        ResetReimprCupomTarvoForTest();
        SetReprintBusyTimeoutForTest(-1);
        // The module is given the date as MMDD and stores it as YYYYMMDD, so both forms are kept:
        // today_ for calls, todayFull_ for comparing rows.
        today_ = Today("%m%d");
        todayFull_ = Today("%Y%m%d");
    }
    void TearDown() override
    {
        // The reverse of SetUp: the module is reset while its tree is still in place, and the tree
        // goes last.
        ResetReimprCupomTarvoForTest();
        SetReprintBusyTimeoutForTest(-1);
        fwtest::InstallTree::TearDown();
    }
    // Call it before ReimprCupomTarvo_Inicializa, which decides from this file whether reprinting
    // is on.
    void Enable(const char* ini = "[geral]\nativo=1\n") { WriteConfig("config/reimpr.ini", ini); }

    // Stores a receipt in which only the arguments vary; terminal, product, amount, time and
    // transaction code are fixed. The module number does not appear here because it comes from
    // ReimprCupomTarvo_Inicializa. Distinct merchant texts let a test tell which of two receipts
    // was kept.
    NV_RESULT Add(const char* nsu, const char* card = "4111111111111111", const char* company = "EMP00001",
                  const char* merchant = "@CUPOM LOJA", const char* customer = "@CUPOM CLIENTE")
    {
        return ReimprCupomTarvo_AdicionaCupom(merchant, "@RODAPE LOJA", customer, "@RODAPE CLIENTE", company,
                                              "PDV00001", "CREDITO A VISTA", nsu, card, 12345, today_.c_str(),
                                              "101112", "extra", 17);
    }

    // Texts of the audit records (the context suffix of a text record follows " @").
    std::vector<std::string> AuditTexts()
    {
        // Reads every file in audit/ each time, so records of earlier steps in the same test are
        // included. That is why looping tests compare a count taken before with one taken after.
        std::vector<std::string> out;
        for (const auto& name : ListDir("audit"))
            for (auto& r : fwtest::ReadAuditFile("audit/" + name, constants_)) out.push_back(r.data);
        return out;
    }
    // Counts records, not occurrences: a record holding the text twice adds one. The match is by
    // substring, so a prefix such as "Linha nao ativa [" covers every key.
    int CountAudit(const std::string& text)
    {
        int n = 0;
        for (const auto& t : AuditTexts()) n += t.find(text) != std::string::npos;
        return n;
    }
    std::vector<std::string> OperatorMessages()
    {
        // Collects the text of each tmp/ file whose name starts with "arq_". A file that ends at
        // or before the text offset is skipped, and the text is read up to its first zero byte.
        std::vector<std::string> out;
        for (const auto& name : ListDir("tmp")) {
            if (name.rfind("arq_", 0) != 0) continue;
            std::string raw = ReadFile("tmp/" + name);
            if (raw.size() > kOperatorMessageTextOffset) out.push_back(raw.c_str() + kOperatorMessageTextOffset);
        }
        return out;
    }

    std::string today_;
    std::string todayFull_;
};

}  // namespace

TEST_F(Reprint, SwitchOffMeansNoDatabaseAndNothingDone)
{
    // In order: no file, an empty file, an explicit 0, the key missing, the key in another
    // section, and a value that is not a number. Each must count as switched off.
    const char* const inis[] = {nullptr, "", "[geral]\nativo=0\n", "[geral]\noutra=1\n", "[outra]\nativo=1\n",
                                "[geral]\nativo=x\n"};
    for (const char* ini : inis) {
        SCOPED_TRACE(ini ? ini : "(no file)");
        // Without the reset, the later cases would not go through the start-up again with the new
        // file.
        ResetReimprCupomTarvoForTest();
        int before = CountAudit("Reimpressao desabilitada");
        if (ini) Enable(ini);
        else unlink("config/reimpr.ini");
        EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
        EXPECT_EQ(CountAudit("Reimpressao desabilitada"), before + 1);
        EXPECT_FALSE(Exists(kDb));
        EXPECT_FALSE(ReprintOpenPendingForTest());
        // With the switch off, storing and activating report success, so a caller needs no special
        // case. The check after them shows that neither created the database.
        EXPECT_EQ(Add("000000001"), NV_SUCCESS);
        EXPECT_EQ(ActivateReceiptLine("000000001", today_.c_str(), "EMP00001"), NV_SUCCESS);
        EXPECT_FALSE(Exists(kDb));
        EXPECT_TRUE(OperatorMessages().empty());
        // Starts as a non-null dummy so that the null check below proves OpenReprintDb clears the
        // handle even when it opens nothing.
        ReprintDb* h = reinterpret_cast<ReprintDb*>(1);
        char error[64];
        EXPECT_EQ(OpenReprintDb(5, &h, error, sizeof error), kReprintDisabled);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Reprint, ReceiptStoredThenActivatedAndDeactivated)
{
    Enable();
    // Only the first four characters of the line-skip text are stored: "@ignored-tail" becomes
    // "@ign" in the row below.
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@ignored-tail"), 1);
    // The second call returns 1 but changes nothing: the row stored afterwards still carries
    // module 5 and "@ign", not 9 and "#".
    EXPECT_EQ(ReimprCupomTarvo_Inicializa(9, "#"), 1) << "already initialised";
    EXPECT_EQ(nvtest::Mode(kDir), 0700u);
    EXPECT_EQ(nvtest::Mode(kDb), 0600u);

    // Latin-1 bytes are stored as given.
    const std::string merchant = "@CUPOM \xC7" "ART\xC3O";
    // The amount is above the unsigned 32-bit limit of 4294967295, so the comparison also shows
    // that it keeps its 64-bit value all the way to the row.
    ASSERT_EQ(ReimprCupomTarvo_AdicionaCupom(merchant.c_str(), "@RL", "@CC", "@RC", "EMP00001", "PDV00001",
                                             "CREDITO", "123456789", "4111111111111111", 9876543210LL,
                                             today_.c_str(), "101112", "extra", 17),
              NV_SUCCESS);
    Reader reader;
    Row row = reader.Receipt("123456789");
    ASSERT_EQ(row.size(), size_t(kColumns));
    // The MMDD date comes back with the year added, the 16-digit card has its middle six digits
    // starred, and a new receipt starts inactive with "0" in the last column.
    const Row expected = {"123456789", todayFull_, "5", "EMP00001", "101112", merchant, "@RL", "@CC", "@RC",
                          "@ign", "9876543210", "CREDITO", "411111******1111", "PDV00001", "extra", "17", "0"};
    EXPECT_EQ(row, expected);
    EXPECT_EQ(reader.Query("PRAGMA user_version")[0][0], "1");
    // In WAL mode a reader can go on reading the last committed state while a writer has a
    // transaction open. The batch test queries in that situation.
    EXPECT_EQ(reader.Query("PRAGMA journal_mode")[0][0], "wal");

    EXPECT_EQ(ActivateReceiptLine("123456789", today_.c_str(), "EMP00001"), NV_SUCCESS);
    EXPECT_EQ(reader.Receipt("123456789")[kAtivo], "1");
    EXPECT_EQ(DeactivateReceiptLine("123456789", today_.c_str(), "EMP00001"), NV_SUCCESS);
    EXPECT_EQ(reader.Receipt("123456789")[kAtivo], "0");
    // This call takes the company before the date, the other way round from ActivateReceiptLine
    // and DeactivateReceiptLine; its last argument is the new state. It leaves the row active for
    // the checks that follow.
    EXPECT_EQ(AtivaDesativaLinha("123456789", "EMP00001", today_.c_str(), 1), NV_SUCCESS);
    EXPECT_EQ(reader.Receipt("123456789")[kAtivo], "1");

    // A key that matches no row is reported, and the row of the other key is untouched.
    struct Miss { const char* nsu; const char* company; const char* mmdd; NV_RESULT rc; } misses[] = {
        {"123456789", "EMP00002", today_.c_str(), NV_ENOENT},
        {"999999999", "EMP00001", today_.c_str(), NV_ENOENT},
        {"123456789", "EMP00001", "1332", NV_EINVAL},
        {"123456789", "EMP00001", nullptr, NV_EINVAL},
        {nullptr, "EMP00001", today_.c_str(), NV_EINVAL},
        {"123456789", nullptr, today_.c_str(), NV_EINVAL},
    };
    // Each case tries to deactivate while the real row is active, so a key matched too loosely
    // would show as "0" in the final check. "1332" is refused because there is no month 13. Every
    // refusal adds exactly one audit record, whichever code it returns.
    for (const auto& m : misses) {
        int before = CountAudit("Linha nao ativa [");
        EXPECT_EQ(DeactivateReceiptLine(m.nsu, m.mmdd, m.company), m.rc);
        EXPECT_EQ(CountAudit("Linha nao ativa ["), before + 1);
    }
    // The audit text shows the date in its full form, not the MMDD that was passed in.
    EXPECT_EQ(CountAudit("Linha nao ativa [999999999][" + todayFull_ + "][EMP00001] reimpr_cupom_tarvo.cpp "), 1);
    EXPECT_EQ(reader.Receipt("123456789")[kAtivo], "1");
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "1");
}

TEST_F(Reprint, AbsentTextsAreStoredEmptyAndAReceiptNeedsACopy)
{
    Enable();
    // A null line-skip text is accepted and ends up as an empty column.
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, nullptr), 1);
    // The customer copy alone is enough for a receipt to be accepted; every other optional text is
    // null.
    ASSERT_EQ(ReimprCupomTarvo_AdicionaCupom(nullptr, nullptr, "@CC", nullptr, "EMP00001", "PDV00001", nullptr,
                                             "000000001", nullptr, 0, today_.c_str(), "101112", nullptr, 0),
              NV_SUCCESS);
    Reader reader;
    Row row = reader.Receipt("000000001");
    ASSERT_EQ(row.size(), size_t(kColumns));
    // Query shows an SQL NULL as "<null>", so comparing with "" proves that the columns hold empty
    // strings, not NULL.
    for (int c : {kCupomEstab, kRodapeEstab, kRodapeCliente, kProduto, kExtra, kCartao, kPulaLinha})
        EXPECT_EQ(row[c], "") << "column " << c;
    EXPECT_EQ(row[kCupomCliente], "@CC");

    // With both copies null there is nothing to reprint, so the receipt is refused although its
    // key and card are valid.
    EXPECT_EQ(Add("000000002", "4111111111111111", "EMP00001", nullptr, nullptr), NV_EINVAL);
    EXPECT_EQ(CountAudit("Nenhum cupom enviado"), 1);
    EXPECT_TRUE(reader.Receipt("000000002").empty());

    // A date that is not MMDD is refused, not stored under a made-up date.
    EXPECT_EQ(ReimprCupomTarvo_AdicionaCupom("@C", "", "@C", "", "EMP00001", "PDV00001", "", "000000003", "", 0,
                                             "0230x", "101112", "", 0),
              NV_EINVAL);
    EXPECT_EQ(CountAudit("Data invalida"), 1);
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "1");
}

TEST(ReprintCardMask, StoredFormOfTheCardNumber)
{
    // The first six digits stay from 10 characters on, but the last four only from 16 on. So 15
    // digits give six digits and nine stars, 16 give 6 + 6 stars + 4, and 19 give 6 + 9 stars + 4.
    // Up to nine characters, all are starred. Null gives an empty text.
    struct Case { const char* card; const char* stored; } cases[] = {
        {"4111111111111111", "411111******1111"},
        {"5555666677778888999", "555566*********8999"},
        {"12345678901234567890123", "123456**********7890"},  // cut to 20 first
        {"123456789012", "123456******"},
        {"1234567890", "123456****"},
        {"123456789012345", "123456*********"},
        {"123456789", "*********"},
        {"1", "*"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        char out[kReprintCardMax + 1];
        // Filling the buffer with 'X' makes a missing terminator or an untouched buffer show up in
        // the comparison, notably for the empty and null cards.
        std::memset(out, 'X', sizeof out);
        MaskReprintCardNumber(out, c.card);
        // The null case is replaced by a word because streaming a null char pointer is undefined.
        EXPECT_STREQ(out, c.stored) << (c.card ? c.card : "(null)");
    }
}

// The layout-L0502 rule keeps the first 6 and the last 4 from 10 characters on; shorter numbers
// go entirely.
TEST(ReprintCardMask, StoredFormOfTheCardNumberL0502)
{
    // The two rules part ways from 10 to 15 characters, where this one also keeps the last four:
    // 12 digits give 6 + 2 stars + 4. At exactly 10, the six and the four cover the whole number,
    // so it is stored without a star.
    struct Case { const char* card; const char* stored; } cases[] = {
        {"4111111111111111", "411111******1111"},
        {"123456789012", "123456**9012"},
        {"1234567890", "1234567890"},
        {"123456789012345", "123456*****2345"},
        {"12345678901234567890123", "123456**********7890"},  // cut to 20 first
        {"123456789", "*********"},
        {"1", "*"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        char out[kReprintCardMax + 1];
        std::memset(out, 'X', sizeof out);
        MaskReprintCardNumberL0502(out, c.card);
        EXPECT_STREQ(out, c.stored) << (c.card ? c.card : "(null)");
    }
}

// The rules chosen for the build decide what reaches the row.
TEST_F(Reprint, RowCarriesTheCardMaskedByTheSelectedRules)
{
    // A null pointer selects the default rules. The card has 12 digits because both rules give the
    // same result for 16, and the test could not tell them apart.
    struct Case { const ReprintRules* rules; const char* stored; } cases[] = {
        {nullptr, "123456******"},
        {&kReprintRulesL0502, "123456**9012"},
    };
    // The database file stays in place between the cases, so each needs its own NSU: 000000101,
    // then 000000102.
    int nsu = 100;
    for (const auto& c : cases) {
        ResetReimprCupomTarvoForTest();
        SetReprintRules(c.rules);
        Enable();
        ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
        const std::string key = "000000" + std::to_string(++nsu);
        ASSERT_EQ(Add(key.c_str(), "123456789012"), NV_SUCCESS);
        Reader reader;
        EXPECT_EQ(reader.Receipt(key)[kCartao], c.stored);
    }
    // Puts the default rules back for the tests that run after this one.
    SetReprintRules(nullptr);
}

// A reprint mutex that cannot be created ends the start-up with 0 and the audit text in both
// builds; the layout-L0502 rules also tell the operator, as after a failed opening. The start-up
// stays a once-only step with one mutex: once the mutex can be made, the next call opens the
// database, and a further call returns at once.
TEST_F(Reprint, MutexThatCannotBeCreatedEndsTheStartUp)
{
    // The second value is the number of operator messages expected: none with the default rules,
    // one with the L0502 rules.
    struct Case { const ReprintRules* rules; size_t messages; } cases[] = {
        {nullptr, 0},
        {&kReprintRulesL0502, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules ? "L0502" : "L0503");
        ResetReimprCupomTarvoForTest();
        // The previous case ended with an open database, so its file is removed; otherwise the
        // check that a failed start-up creates none would fail.
        unlink(std::string(kDb).c_str());
        SetReprintRules(c.rules);
        Enable();
        // Operator messages are compared as a total, so those of the previous case must go. Audit
        // records are left alone and counted by difference.
        for (const auto& name : ListDir("tmp"))
            if (name.rfind("arq_", 0) == 0) unlink(("tmp/" + name).c_str());
        const int before = CountAudit("Erro ao criar mutex");
        FailReprintMutexForTest(true);
        EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
        EXPECT_EQ(CountAudit("Erro ao criar mutex"), before + 1);
        const std::vector<std::string> messages = OperatorMessages();
        // Fatal on a mismatch, because messages[0] is read next.
        ASSERT_EQ(messages.size(), c.messages);
        if (c.messages) {
            EXPECT_EQ(messages[0], "Nao conseguiu abrir arquivos de controle de reimpressao");
        }
        EXPECT_FALSE(Exists(kDb));

        FailReprintMutexForTest(false);
        EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
        EXPECT_TRUE(Exists(kDb));
        EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1) << "already initialised";
        // The later successful start-up adds no operator message.
        EXPECT_EQ(OperatorMessages().size(), c.messages);
    }
    SetReprintRules(nullptr);
}

TEST_F(Reprint, PrimaryKeyRefusesASecondReceiptAndKeepsTheFirst)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    ASSERT_EQ(Add("000000042", "4111111111111111", "EMP00001", "@PRIMEIRO"), NV_SUCCESS);
    EXPECT_EQ(Add("000000042", "4111111111111111", "EMP00001", "@SEGUNDO"), NV_EEXIST);
    EXPECT_EQ(CountAudit("UNIQUE constraint failed"), 1);
    Reader reader;
    EXPECT_EQ(reader.Receipt("000000042")[kCupomEstab], "@PRIMEIRO");

    // Another company, or another module sharing the file, is another key.
    EXPECT_EQ(Add("000000042", "4111111111111111", "EMP00002", "@OUTRA"), NV_SUCCESS);
    ReprintDb* other = nullptr;
    char error[kReprintErrorSize];
    // A second handle on the same file while the module has its own open. The module number
    // belongs to the handle, so rows inserted through it get CodIf 6.
    ASSERT_EQ(OpenReprintDb(6, &other, error, sizeof error), NV_SUCCESS) << error;
    // Zero-initialised, so the texts not set below are null; the merchant copy is one of them, and
    // the customer copy alone is enough here too.
    ReprintReceipt r = {};
    r.nsu = "000000042";
    // At this level the date is already the full YYYYMMDD; the conversion from MMDD belongs to the
    // calls above it.
    r.date = todayFull_.c_str();
    r.company = "EMP00001";
    r.terminal = "PDV00009";
    r.time = "090000";
    r.customerCopy = "@MODULO 6";
    EXPECT_EQ(InsertReceiptRow(other, r, error, sizeof error), NV_SUCCESS) << error;
    EXPECT_EQ(reader.Receipt("000000042", "EMP00001", "6")[kCupomCliente], "@MODULO 6");
    // One row for each company under module 5, plus the one of module 6.
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "3");

    // A closed handle is refused without being touched, and closing twice is harmless.
    ReprintDb* stale = other;
    // Closing sets the caller's pointer to null, which is why a copy was taken first. The second
    // close therefore gets a null handle.
    CloseReprintDb(&other);
    EXPECT_EQ(other, nullptr);
    CloseReprintDb(&other);
    EXPECT_EQ(InsertReceiptRow(stale, r, error, sizeof error), NV_EINVAL);
    EXPECT_EQ(SetReceiptRowActive(stale, "000000042", todayFull_.c_str(), "EMP00001", 1, error, sizeof error),
              NV_EINVAL);
}

// Receipts stored between IniciaLote and FechaLote go in one transaction: a reader sees none of
// them before the end and all of them after; a row refused inside fails alone.
TEST_F(Reprint, ABatchOfReceiptsIsCommittedTogetherAndARefusedRowFailsAlone)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    EXPECT_EQ(ReimprCupomTarvo_FechaLote(), NV_SUCCESS);  // no batch open: nothing to do
    ASSERT_EQ(Add("000000001"), NV_SUCCESS);
    Reader reader;

    ReimprCupomTarvo_IniciaLote();
    ReimprCupomTarvo_IniciaLote();  // one already open: the same batch
    EXPECT_EQ(Add("000000002"), NV_SUCCESS);
    // The duplicate is refused inside the open transaction without ending it: the receipts before
    // and after it are still committed together.
    EXPECT_EQ(Add("000000001", "4111111111111111", "EMP00001", "@SEGUNDO"), NV_EEXIST);
    EXPECT_EQ(Add("000000003"), NV_SUCCESS);
    // The other connection sees only the receipt stored before the batch, although the two
    // accepted since are already in the module's transaction.
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"), (std::vector<Row>{{"000000001"}}));
    EXPECT_EQ(ReimprCupomTarvo_FechaLote(), NV_SUCCESS);
    // The merchant text of 000000001 is still the first one, so the refused "@SEGUNDO" replaced
    // nothing.
    EXPECT_EQ(reader.Query("SELECT NsuHost, CupomEstab FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000001", "@CUPOM LOJA"}, {"000000002", "@CUPOM LOJA"}, {"000000003", "@CUPOM LOJA"}}));
    EXPECT_EQ(CountAudit("UNIQUE constraint failed"), 1);

    // Without a database (switched off) the calls do nothing.
    ResetReimprCupomTarvoForTest();
    Enable("[geral]\nativo=0\n");
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
    ReimprCupomTarvo_IniciaLote();
    EXPECT_EQ(Add("000000004"), NV_SUCCESS);
    EXPECT_EQ(ReimprCupomTarvo_FechaLote(), NV_SUCCESS);
    // The receipt added with the switch off reported success but was not stored: the count stays
    // at three.
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "3");
}

// A batch whose commit fails is rolled back: none of its rows is stored, the connection is back
// to one transaction per receipt (the next lone receipt is seen by another connection at once),
// and the rows can be stored again one by one. The fault: a trigger that puts a row breaking a
// deferred foreign key beside one receipt, so that the commit of its batch fails and leaves the
// transaction open; that receipt alone fails at once.
TEST_F(Reprint, AFailedBatchCommitIsRolledBackAndTheNextReceiptIsStoredAlone)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    Reader reader;
    // Pai stays empty, so the reference to 99 can never be satisfied, and INITIALLY DEFERRED puts
    // the check off until the transaction commits. Foreign key enforcement is a setting of each
    // connection, and the one that matters here is the module's, because its inserts fire the
    // trigger.
    ASSERT_EQ(reader.Exec("CREATE TABLE Pai(id INTEGER PRIMARY KEY);"
                          "CREATE TABLE Filho(pai INTEGER REFERENCES Pai(id) DEFERRABLE INITIALLY DEFERRED);"
                          "CREATE TRIGGER Falha AFTER INSERT ON CupomTrn WHEN NEW.NsuHost = '000000012' "
                          "BEGIN INSERT INTO Filho VALUES (99); END;"),
              SQLITE_OK);

    ReimprCupomTarvo_IniciaLote();
    EXPECT_EQ(Add("000000011"), NV_SUCCESS);
    EXPECT_EQ(Add("000000012"), NV_SUCCESS);  // the foreign key is checked at the commit
    EXPECT_EQ(Add("000000013"), NV_SUCCESS);
    EXPECT_NE(ReimprCupomTarvo_FechaLote(), NV_SUCCESS);
    EXPECT_EQ(CountAudit("COMMIT: FOREIGN KEY constraint failed"), 1);
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "0") << "the failed batch stored rows";

    EXPECT_EQ(Add("000000014"), NV_SUCCESS);
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"), (std::vector<Row>{{"000000014"}}))
        << "the receipt after the failed commit went into a transaction left open";
    // Accepted, not refused as a duplicate, because the rollback removed the row stored in the
    // batch.
    EXPECT_EQ(Add("000000011"), NV_SUCCESS);
    // Outside a batch the insert is its own transaction, so the deferred check runs as the
    // statement ends and the failure comes back from this call.
    EXPECT_NE(Add("000000012"), NV_SUCCESS);
    EXPECT_EQ(Add("000000013"), NV_SUCCESS);
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000011"}, {"000000013"}, {"000000014"}}));
}

// A batch that SQLite rolls back itself half way (as it may on a full disk, an I/O error, no
// memory or a lock; here a trigger that raises ROLLBACK on the second of three receipts) is a
// failed batch: the first row is gone with the transaction, the third went in alone, and the
// end of the batch says so. Stored again one by one, the first goes in, the second fails again
// (no longer as a duplicate key) and the third is refused as the duplicate it is; the next batch
// is a batch again.
TEST_F(Reprint, ABatchRolledBackBySqliteItselfFailsAndItsRowsCanBeStoredAgain)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    Reader reader;
    // RAISE(ROLLBACK) undoes the whole transaction, not just the statement, and puts the
    // connection back in autocommit while the module still has its batch open.
    ASSERT_EQ(reader.Exec("CREATE TRIGGER Desfaz BEFORE INSERT ON CupomTrn WHEN NEW.NsuHost = '000000022' "
                          "BEGIN SELECT RAISE(ROLLBACK, 'disco cheio'); END;"),
              SQLITE_OK);

    ReimprCupomTarvo_IniciaLote();
    EXPECT_EQ(Add("000000021"), NV_SUCCESS);
    // SQLite reports both a RAISE and a duplicate key under the primary code SQLITE_CONSTRAINT, so
    // that code alone cannot separate NV_EIO from NV_EEXIST.
    EXPECT_EQ(Add("000000022"), NV_EIO) << "a trigger's refusal is no duplicate key";
    EXPECT_EQ(Add("000000023"), NV_SUCCESS);
    // Already visible before the batch is closed: with the transaction gone, the third receipt was
    // committed by itself.
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"), (std::vector<Row>{{"000000023"}}));
    // The first receipt had been reported as stored, so the end of the batch is where the caller
    // learns that it was lost.
    EXPECT_EQ(ReimprCupomTarvo_FechaLote(), NV_EIO) << "the batch lost its first row";
    EXPECT_EQ(CountAudit("COMMIT: lote desfeito pelo SQLite (disco cheio)"), 1);

    EXPECT_EQ(Add("000000021"), NV_SUCCESS);
    EXPECT_EQ(Add("000000022"), NV_EIO);
    EXPECT_EQ(Add("000000023"), NV_EEXIST);
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000021"}, {"000000023"}}));

    ReimprCupomTarvo_IniciaLote();
    EXPECT_EQ(Add("000000024"), NV_SUCCESS);
    // The new receipt is not yet visible, so the count is still the two rows stored before; it
    // becomes three after the commit.
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "2") << "not a batch any more";
    EXPECT_EQ(ReimprCupomTarvo_FechaLote(), NV_SUCCESS);
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "3");
}

TEST_F(Reprint, ExistingFileKeepsItsRowsAndVersionAndIsNarrowedToTheOwner)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    ASSERT_EQ(Add("000000001"), NV_SUCCESS);
    ResetReimprCupomTarvoForTest();
    {
        // The block closes this connection before the module opens the file again.
        Reader reader;
        // A value other than the 1 given to a new file, so that a start-up which rewrote the
        // version would be noticed.
        ASSERT_EQ(reader.Exec("PRAGMA user_version = 7"), SQLITE_OK);
    }
    // Opens up both modes so that the checks after the next start-up prove it narrows an existing
    // directory and file, not only new ones.
    ASSERT_EQ(chmod(kDir, 0755), 0);
    ASSERT_EQ(chmod(kDb, 0644), 0);

    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    EXPECT_EQ(nvtest::Mode(kDir), 0700u);
    EXPECT_EQ(nvtest::Mode(kDb), 0600u);
    ASSERT_EQ(Add("000000002"), NV_SUCCESS);
    Reader reader;
    EXPECT_EQ(reader.Query("SELECT NsuHost FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000001"}, {"000000002"}}));
    EXPECT_EQ(reader.Query("PRAGMA user_version")[0][0], "7");
    EXPECT_EQ(CountAudit("sqlite3_"), 0) << "the harmless set-up failures are not reported";
}

TEST_F(Reprint, FailedStartUpRetriesOnLaterReceiptsUntilTheDatabaseOpens)
{
    Enable();
    // A file where the directory should be: the database cannot be opened.
    ASSERT_EQ(mkdir("log", 0700), 0);
    ASSERT_EQ(mkdir("log/basico", 0700), 0);
    // With a plain file at kDir, opening the database below it fails with ENOTDIR, which is error
    // 20 on Linux and appears in the audit text.
    fwtest::WriteFile(kDir, "not a directory");

    EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
    EXPECT_TRUE(ReprintOpenPendingForTest());
    // The start-up makes kReprintOpenAttempts tries and audits each one, but the operator gets a
    // single message for all of them.
    EXPECT_EQ(CountAudit("Not a directory 20 open"), kReprintOpenAttempts);
    EXPECT_EQ(OperatorMessages(), std::vector<std::string>{kNotOpened});

    EXPECT_EQ(Add("000000001"), kReprintOpenFailed) << "dropped while the database stays closed";
    // A receipt that finds the opening still pending makes one more try, not a whole new series.
    EXPECT_EQ(CountAudit("Not a directory 20 open"), kReprintOpenAttempts + 1);
    EXPECT_TRUE(ReprintOpenPendingForTest());
    EXPECT_EQ(ActivateReceiptLine("000000001", today_.c_str(), "EMP00001"), NV_SUCCESS) << "no database: nothing";

    // With the obstacle gone, the next receipt creates the directory and the database and is then
    // stored itself.
    ASSERT_EQ(unlink(kDir), 0);
    EXPECT_EQ(Add("000000002"), NV_SUCCESS);
    EXPECT_FALSE(ReprintOpenPendingForTest());
    auto messages = OperatorMessages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kOpenedLate)), 1);
    EXPECT_EQ(Add("000000003"), NV_SUCCESS);
    // Two in all: the failure at start-up and the late success. The third receipt finds the
    // database open and adds none.
    EXPECT_EQ(OperatorMessages().size(), 2u);
    Reader reader;
    // The rows carry module 5 and "@", so the failed start-up kept its arguments for the late
    // open. The receipt refused meanwhile, 000000001, was not queued and is absent.
    EXPECT_EQ(reader.Query("SELECT NsuHost, CodIf, CharPulaLinha FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000002", "5", "@"}, {"000000003", "5", "@"}}));
    // A late open counts as initialised, so the start-up call now returns 1.
    EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
}

TEST_F(Reprint, UnusableFilesAreReportedAndLeftAsTheyAre)
{
    Enable();
    // These 4096 bytes lack the header of a database file. SQLite does not read the file when
    // opening it, so the error, 26 or SQLITE_NOTADB, comes with the first statement prepared, and
    // the code is kReprintPrepareFailed instead of kReprintOpenFailed.
    const std::string garbage(4096, '\x5a');
    struct Case {
        const char* what;
        std::function<void()> make;
        NV_RESULT rc;
        const char* text;
    } cases[] = {
        {"malformed", [&] { fwtest::WriteFile(kDb, garbage); }, kReprintPrepareFailed,
         "file is not a database 26 sqlite3_prepare_v2 "},
        {"symbolic link", [&] { ASSERT_EQ(symlink("elsewhere.db", kDb), 0); }, kReprintOpenFailed, " open"},
        {"directory", [&] { ASSERT_EQ(mkdir(kDb, 0700), 0); }, kReprintOpenFailed, "Is a directory 21 open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetReimprCupomTarvoForTest();
        // FTW_DEPTH visits the contents before their directory, so remove() finds each directory
        // empty. FTW_PHYS does not follow symbolic links, so the link made by a case is removed
        // and not its target.
        nftw("log", [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
        ASSERT_EQ(NV_PathMkdir(kDir, 1), NV_SUCCESS);
        c.make();
        ReprintDb* h = nullptr;
        char error[kReprintErrorSize];
        // OpenReprintDb is called directly first, to see the exact code and text. The start-up
        // below only returns 0, but audits the same text once for each attempt.
        EXPECT_EQ(OpenReprintDb(5, &h, error, sizeof error), c.rc);
        EXPECT_EQ(h, nullptr);
        EXPECT_NE(std::string(error).find(c.text), std::string::npos) << error;

        int before = CountAudit(c.text);
        EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
        EXPECT_EQ(CountAudit(c.text), before + kReprintOpenAttempts);
        EXPECT_TRUE(ReprintOpenPendingForTest());
    }
    EXPECT_FALSE(Exists("log/basico/reimpr_c/elsewhere.db"));
    ResetReimprCupomTarvoForTest();
    nftw("log", [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
    ASSERT_EQ(NV_PathMkdir(kDir, 1), NV_SUCCESS);
    fwtest::WriteFile(kDb, garbage);
    EXPECT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
    // The receipt retries the pending open and returns the code of that failure unchanged.
    EXPECT_EQ(Add("000000001"), kReprintPrepareFailed);
    EXPECT_EQ(ReadFile(kDb), garbage) << "a file that is not a database is never overwritten";
}

TEST_F(Reprint, LockedDatabaseFailsTheWriteAndLaterWritesWork)
{
    Enable();
    // Set before the start-up and kept short, so that each blocked write gives up quickly.
    SetReprintBusyTimeoutForTest(20);
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    ASSERT_EQ(Add("000000001"), NV_SUCCESS);
    Reader other;
    // In WAL mode this blocks other writers but not readers.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);

    EXPECT_EQ(Add("000000002"), NV_EBUSY);
    EXPECT_EQ(CountAudit("database is locked"), 1);
    EXPECT_EQ(ActivateReceiptLine("000000001", today_.c_str(), "EMP00001"), NV_EBUSY);
    // The failed switch leaves its own audit line, as a key without a row does.
    EXPECT_EQ(CountAudit("Linha nao ativa [000000001]"), 1);

    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    // The same NSU is accepted now, so the write refused by the lock left nothing behind.
    EXPECT_EQ(Add("000000002"), NV_SUCCESS);
    EXPECT_EQ(ActivateReceiptLine("000000001", today_.c_str(), "EMP00001"), NV_SUCCESS);
    EXPECT_EQ(other.Query("SELECT NsuHost, Ativo FROM CupomTrn ORDER BY NsuHost"),
              (std::vector<Row>{{"000000001", "1"}, {"000000002", "0"}}));
}

TEST_F(Reprint, FileLockedByARollbackJournalWriterIsReportedAtOpen)
{
    Enable();
    // The reader creates the database file here, so the directory has to be made first.
    ASSERT_EQ(NV_PathMkdir(kDir, 1), NV_SUCCESS);
    Reader other;
    // A file created by a plain connection uses a rollback journal, not WAL. There an exclusive
    // lock keeps readers out too, so the module cannot even prepare its first statement and fails
    // with 5, SQLITE_BUSY, already while opening.
    ASSERT_EQ(other.Exec("CREATE TABLE x(a)"), SQLITE_OK);
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(other.Exec("INSERT INTO x VALUES (1)"), SQLITE_OK);
    SetReprintBusyTimeoutForTest(20);

    ReprintDb* h = nullptr;
    char error[kReprintErrorSize];
    EXPECT_EQ(OpenReprintDb(5, &h, error, sizeof error), kReprintPrepareFailed);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(std::string(error).find("database is locked 5 sqlite3_prepare_v2 "), std::string::npos) << error;

    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);
    ASSERT_EQ(OpenReprintDb(5, &h, error, sizeof error), NV_SUCCESS) << error;
    CloseReprintDb(&h);
    // The module opened a file that already held another table, and that table kept its row.
    EXPECT_EQ(other.Query("SELECT a FROM x"), (std::vector<Row>{{"1"}}));
}

TEST_F(Reprint, TwoRuntimeThreadsStoreAndSwitchTheirOwnReceipts)
{
    Enable();
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 1);
    const int perThread = 150;
    // Returns the body of one thread. The returned closure outlives this call, so it copies first;
    // perThread needs no capture because it is a constant.
    auto work = [&](int first) {
        return [this, first] {
            for (int i = 0; i < perThread; ++i) {
                char nsu[16];
                // Nine digits with leading zeros: 100000 becomes "000100000". The ranges 100000 to
                // 100149 and 200000 to 200149 do not overlap, so no insert can meet a duplicate
                // key.
                snprintf(nsu, sizeof nsu, "%09d", first + i);
                EXPECT_EQ(Add(nsu), NV_SUCCESS);
                if (i % 2 == 0) {
                    EXPECT_EQ(ActivateReceiptLine(nsu, today_.c_str(), "EMP00001"), NV_SUCCESS);
                }
            }
        };
    };
    {
        // The checks after this block rely on both threads having finished when it closes.
        RuntimeThread a(work(100000));
        RuntimeThread b(work(200000));
    }
    Reader reader;
    auto rows = reader.Query("SELECT NsuHost, Ativo, Cartao FROM CupomTrn ORDER BY NsuHost");
    ASSERT_EQ(rows.size(), size_t(2 * perThread));
    for (const auto& row : rows) {
        // The remainder is the index within the thread: 200003 gives 3, which is odd and must be
        // inactive. Even indexes were activated right after being stored.
        int n = std::stoi(row[0]) % 100000;
        EXPECT_EQ(row[1], n % 2 == 0 ? "1" : "0") << row[0];
        EXPECT_EQ(row[2], "411111******1111");
    }
    EXPECT_EQ(CountAudit("Linha nao ativa"), 0);
}

TEST_F(Reprint, TwoThreadsMeetingAPendingOpenOpenItOnce)
{
    Enable();
    ASSERT_EQ(NV_PathMkdir("log/basico", 1), NV_SUCCESS);
    // A file in place of the directory makes the start-up fail, and it is removed again before the
    // threads start. Both therefore find an open that is pending and can now succeed.
    fwtest::WriteFile(kDir, "x");
    ASSERT_EQ(ReimprCupomTarvo_Inicializa(5, "@"), 0);
    ASSERT_EQ(unlink(kDir), 0);
    {
        RuntimeThread a([this] { EXPECT_EQ(Add("000000001"), NV_SUCCESS); });
        RuntimeThread b([this] { EXPECT_EQ(Add("000000002"), NV_SUCCESS); });
    }
    auto messages = OperatorMessages();
    // One message means that one thread did the late open and the other used its result; the two
    // rows counted below show that neither receipt was lost.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string(kOpenedLate)), 1);
    Reader reader;
    EXPECT_EQ(reader.Query("SELECT COUNT(*) FROM CupomTrn")[0][0], "2");
}
