// Company table (start, growth, compaction, messages) and the error-kind table.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "company_table.h"
#include "nv_memory.h"

namespace {

// Exercises a growable table of fixed-size entries whose memory, count and limit are held by the
// caller, and then the table that turns error kinds into reply texts and codes. The fixture starts
// a company table and records the messages written meanwhile; the tests fill entries, grow or
// compact the table, and check contents, order and the zeroed remainder. The message writer, the
// recorded lists and the drop list are global, so each test sets the ones it uses.
constexpr int32_t kEntrySize = 467;  // the module's company entry

struct Message {
    std::string id, function, text;
};
std::vector<Message> g_messages;

// Copies the strings, as the writer receives bare pointers; the third and fourth arguments are not
// recorded.
void RecordMessage(const char* id, const char* function, const char*, int, const char* text)
{
    g_messages.push_back({id, function, text});
}

// A started table whose messages are recorded; freed at the end.
class CompanyTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_messages.clear();
        // Installed before the table starts, so that messages from the start itself are recorded
        // too.
        previous_ = SetCompanyTableMessageWriter(RecordMessage);
        array_ = InicializaTabEmpresas(&count_, &limit_, kEntrySize);
        ASSERT_NE(array_, nullptr);
    }
    void TearDown() override
    {
        // Growth may move the table and updates array_, so this frees the current block, not the
        // one from SetUp.
        NV_MemFree(array_);
        SetCompanyTableMessageWriter(previous_);
    }
    // Works out the address from array_ at each call; a pointer kept from before a growth may
    // point to the old block. The product is taken in size_t so that it is not limited to the int
    // range.
    unsigned char* Entry(int i) { return static_cast<unsigned char*>(array_) + static_cast<size_t>(i) * kEntrySize; }
    // The range is half-open: IsZero(0, 2000) looks at entries 0 to 1999.
    bool IsZero(int first, int last)
    {
        for (int i = first; i < last; i++)
            for (int b = 0; b < kEntrySize; b++)
                if (Entry(i)[b] != 0) return false;
        return true;
    }
    // An entry named by its first byte, with a recognisable last byte.
    void Fill(int i, char name)
    {
        std::memset(Entry(i), name, kEntrySize);
        // Entry 'A' ends in 'B', so a move that copies too few bytes shows up at the far end of
        // the entry.
        Entry(i)[kEntrySize - 1] = static_cast<unsigned char>(name + 1);
    }

    void* array_ = nullptr;
    // Starts at -1, as limit_ does, so that the 0 and 2000 seen later must have been set by the
    // start call.
    int32_t count_ = -1;
    int32_t limit_ = -1;
    CompanyTableMessageFn previous_ = nullptr;
};

}  // namespace

TEST_F(CompanyTableTest, StartsEmptyWithTwoThousandZeroedEntries)
{
    EXPECT_EQ(count_, 0);
    EXPECT_EQ(limit_, 2000);
    // 2000 entries of 467 bytes make 934000; the block may be larger.
    EXPECT_GE(NV_MemSize(array_), static_cast<size_t>(2000) * kEntrySize);
    EXPECT_TRUE(IsZero(0, 2000));
    EXPECT_TRUE(g_messages.empty());
}

TEST(CompanyTableStart, WithoutMemoryReportsAndEndsWithExitCode1)
{
    // An entry size of 0 cannot make a table: treated like a failed allocation.
    auto toStderr = [](const char* id, const char* function, const char*, int, const char* text) {
        std::fprintf(stderr, "[%s][%s] %s\n", id, function, text);
    };
    // The exit happens in a child process, whose g_messages the parent would never see. The writer
    // therefore prints to stderr, which is what EXPECT_EXIT matches its pattern against.
    SetCompanyTableMessageWriter(toStderr);
    int32_t count = 0, limit = 0;
    EXPECT_EXIT(InicializaTabEmpresas(&count, &limit, 0), ::testing::ExitedWithCode(1),
                "\\[tabempresa\\]\\[InicializaTabEmpresas\\] Nao conseguiu alocar memoria");
    SetCompanyTableMessageWriter(nullptr);
}

TEST_F(CompanyTableTest, IndexBelowTheLimitNeedsNoGrowth)
{
    void* before = array_;
    // 1999 is the last index that a limit of 2000 covers.
    EXPECT_EQ(AumentaMemTabEmpresaSeNecessario(1999, &limit_, &array_), 1);
    EXPECT_EQ(limit_, 2000);
    EXPECT_EQ(array_, before);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(CompanyTableTest, IndexAtTheLimitGrowsByTwoThousandKeepingTheEntries)
{
    Fill(0, 'A');
    // Marks the last entry as well as the first, so that a copy ending early is noticed.
    Fill(1999, 'Z');
    // 2000 is the first index without a place, so the limit rises by one step to 4000.
    EXPECT_EQ(AumentaMemTabEmpresaSeNecessario(2000, &limit_, &array_), 1);
    EXPECT_EQ(limit_, 4000);
    EXPECT_EQ(Entry(0)[0], 'A');
    EXPECT_EQ(Entry(0)[kEntrySize - 1], 'B');
    EXPECT_EQ(Entry(1999)[0], 'Z');
    EXPECT_EQ(Entry(1999)[kEntrySize - 1], 'Z' + 1);
    // The added half must be zeroed like the entries of a new table.
    EXPECT_TRUE(IsZero(2000, 4000));
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text, "Novo limite de empresas: 4000");
    EXPECT_EQ(g_messages[0].id, "tabempresa");
    EXPECT_EQ(g_messages[0].function, "AumentaMemTabEmpresaSeNecessario");

    // Once more from the new limit.
    EXPECT_EQ(AumentaMemTabEmpresaSeNecessario(4000, &limit_, &array_), 1);
    EXPECT_EQ(limit_, 6000);
    EXPECT_EQ(g_messages.back().text, "Novo limite de empresas: 6000");
}

TEST_F(CompanyTableTest, IndexPastOneStepGrowsUntilTheIndexHasItsPlace)
{
    // A 1 lets the caller write the entry at the index: one step of 2000 would not hold 4500.
    Fill(1999, 'Z');
    // Two steps are needed, 2000 to 4000 to 6000, since 4500 still lies past 4000.
    EXPECT_EQ(AumentaMemTabEmpresaSeNecessario(4500, &limit_, &array_), 1);
    EXPECT_EQ(limit_, 6000);
    EXPECT_GE(NV_MemSize(array_), static_cast<size_t>(6000) * kEntrySize);
    EXPECT_EQ(Entry(1999)[kEntrySize - 1], 'Z' + 1);
    EXPECT_TRUE(IsZero(2000, 6000));
    // The whole growth gives one message with the final limit, not one for each step.
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text, "Novo limite de empresas: 6000");
}

TEST_F(CompanyTableTest, LimitThatWouldPassTheIntRangeIsRefusedAndLeavesTheTable)
{
    // The callers count entries in an int: a limit past its range is treated as no memory.
    int32_t limit = INT32_MAX - 1000;
    void* before = array_;
    // The limit passed in is 2147482647; another 2000 would go past INT32_MAX, which is
    // 2147483647. The call returns 0 and changes neither the limit nor the pointer.
    EXPECT_EQ(AumentaMemTabEmpresaSeNecessario(INT32_MAX - 1000, &limit, &array_), 0);
    EXPECT_EQ(limit, INT32_MAX - 1000);
    EXPECT_EQ(array_, before);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0].text, "Nao conseguiu alocar memoria");
}

namespace {

std::vector<char> g_released;
// The callbacks have no user argument, so they take their orders from g_drop and report through
// these lists.
std::vector<char> g_asked;
const char* g_drop = "";

// Returns 1 to keep an entry and 0 to drop it. An entry starting with a zero byte would be dropped
// whatever the list says, because strchr also finds the terminator.
int KeepUnlessListed(const void* entry)
{
    char name = *static_cast<const char*>(entry);
    g_asked.push_back(name);
    return std::strchr(g_drop, name) ? 0 : 1;
}

void Release(void* entry)
{
    // Reads the entry's own first byte, so the release has to come before the place is overwritten
    // or zeroed.
    g_released.push_back(*static_cast<char*>(entry));
}

}  // namespace

TEST_F(CompanyTableTest, CompactionDropsRejectedEntriesKeepsOrderAndZeroesTheRest)
{
    // In "ABCDEFG" without B, D and F, entry A stays, C moves to place 1, E to 2 and G to 3; the
    // count becomes 4 and places 4 to 6 are zeroed. The other cases drop nothing, everything, the
    // first, the last, or neighbouring entries.
    struct Case {
        const char* entries;
        const char* drop;
        const char* kept;
    } cases[] = {
        {"ABC", "B", "AC"},
        {"ABC", "", "ABC"},
        {"ABC", "ABC", ""},
        {"ABCDE", "A", "BCDE"},
        {"ABCDE", "E", "ABCD"},
        {"ABCDEFG", "BDF", "ACEG"},
        {"ABCDEFG", "ABEF", "CDG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entries) + " drop " + c.drop);
        const int n = static_cast<int>(std::strlen(c.entries));
        for (int i = 0; i < n; i++) Fill(i, c.entries[i]);
        // Fill does not touch the count, so it is set here to match the entries written.
        count_ = n;
        g_released.clear();
        g_asked.clear();
        g_drop = c.drop;
        CompactaTabEmpresas(KeepUnlessListed, Release, &count_, array_);

        EXPECT_EQ(std::string(g_asked.begin(), g_asked.end()), c.entries);  // every entry asked, as it was
        EXPECT_EQ(std::string(g_released.begin(), g_released.end()), c.drop);
        ASSERT_EQ(count_, static_cast<int32_t>(std::strlen(c.kept)));
        for (int i = 0; i < count_; i++) {
            EXPECT_EQ(Entry(i)[0], c.kept[i]) << i;
            // The last byte proves that the entry was moved whole.
            EXPECT_EQ(Entry(i)[kEntrySize - 1], c.kept[i] + 1) << i;
        }
        // Checks up to the limit, so remains of an earlier, longer case would also be found.
        EXPECT_TRUE(IsZero(count_, limit_));
    }
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(CompanyTableTest, CompactionWithoutReleaseCallback)
{
    Fill(0, 'A');
    Fill(1, 'B');
    count_ = 2;
    g_drop = "A";
    // Without a release callback the refused entry is still dropped and its place zeroed.
    CompactaTabEmpresas(KeepUnlessListed, nullptr, &count_, array_);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(Entry(0)[0], 'B');
    EXPECT_TRUE(IsZero(1, 2));
}

// ---- Error kinds --------------------------------------------------------------------------

TEST(ErrorReplyText, EveryKindGivesItsTextAndCode)
{
    struct Case { int32_t kind; const char* text; const char* code; } cases[] = {
        {2, "Trn. indefinida ", "S2"},  {3, "Campo indefinido", "V1"},  {5, "Dados inconsist.", "S7"},
        {6, "Tamanho invalido", "S6"},  {9, "DOC nao existe  ", "S3"},  {10, "Dados invalidos ", "S4"},
        {11, "Senha invalida  ", "S8"}, {12, "Estabel. indef. ", "V2"}, {13, "CPF/CGC invalido", "V3"},
        {14, "Aprovado        ", "00"}, {16, "Cartao vencido  ", "V6"}, {17, "Excede parcelas ", "V8"},
        {19, "CVC/CVV invalido", "S4"}, {21, "Produto invalido", "S4"}, {22, "Erro Criptograf.", "A1"},
        {30, "Excede taxa     ", "V8"}, {31, "Trn ja' efetuada", "V9"}, {32, "Trans. invalida ", "S2"},
        {33, "Cartao invalido ", "S4"}, {34, "Excede prazo    ", "FF"}, {35, "Data invalida   ", "S4"},
        {36, "Garantia inval. ", "FF"}, {37, "Er.leitura tarja", "FF"}, {38, "Er.param.trilhas", "FF"},
        // unknown kinds
        {0, "ERRO", "FF"}, {1, "ERRO", "FF"}, {4, "ERRO", "FF"}, {7, "ERRO", "FF"}, {99, "ERRO", "FF"},
        {-1, "ERRO", "FF"},
        // the kind is a 16-bit number
        {65536 + 14, "Aprovado        ", "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        char text[17];
        char code[3];
        // The 'x' filling shows that the whole buffers are written: "ERRO" is followed by 13 zero
        // bytes, a 16-character text by one.
        std::memset(text, 'x', sizeof text);
        std::memset(code, 'x', sizeof code);
        // With both buffers given, the result points to the code.
        EXPECT_EQ(GetErrorReplyText(c.kind, text, code), code);
        EXPECT_EQ(std::string(text, 17), std::string(c.text) + std::string(17 - std::strlen(c.text), '\0'));
        EXPECT_EQ(std::string(code, 3), std::string(c.code) + '\0');
    }
}

TEST(ErrorReplyText, ResultIsTheCodeTheTextOrTheTablesText)
{
    char text[17];
    // Without a code buffer the result is the text buffer; without either, it is the table's own
    // text.
    EXPECT_EQ(GetErrorReplyText(14, text, nullptr), text);
    EXPECT_STREQ(text, "Aprovado        ");
    char code[3];
    EXPECT_STREQ(GetErrorReplyText(99, nullptr, code), "FF");
    EXPECT_STREQ(GetErrorReplyText(12, nullptr, nullptr), "Estabel. indef. ");
    EXPECT_STREQ(GetErrorReplyText(4, nullptr, nullptr), "ERRO");
}
