// company_table.cpp - the growable company table and the error-kind table.
#include "company_table.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv_memory.h"
#include "trace_routing.h"

namespace {

// Manages an array of fixed-size entries that the caller holds, and translates error kinds into
// reply texts and codes. InicializaTabEmpresas must run first: it stores the entry size in
// g_entrySize, and growing and compacting refuse to work while that is 0. There is one such size,
// so all arrays passed in must have entries of that size. Growing may replace the array, which
// makes pointers into the old one invalid. The error-kind lookup uses constant data only and needs
// no initialisation.
constexpr char kContext[] = "tabempresa";
constexpr char kNoMemory[] = "Nao conseguiu alocar memoria";
constexpr char kNotInitialised[] = "Nao inicializado";

// Entry size remembered at initialisation; 0 until then.
int32_t g_entrySize = 0;

// Never null, because SetCompanyTableMessageWriter puts the default in place of a null writer.
// TAB_MESSAGE can therefore call it without a test.
CompanyTableMessageFn g_writer = WriteAuditAndMessage;

// A macro, so that __FILE__ and __LINE__ name the place that reports the message.
#define TAB_MESSAGE(function, text) g_writer(kContext, (function), __FILE__, __LINE__, (text))

// Multiplies as size_t because the product can pass the 32-bit signed range: 2000000 entries of
// 2000 bytes are 4000000000 bytes. Neither factor may be negative.
size_t EntryBytes(int32_t entries)
{
    return static_cast<size_t>(entries) * static_cast<size_t>(g_entrySize);
}

}  // namespace

CompanyTableMessageFn SetCompanyTableMessageWriter(CompanyTableMessageFn writer)
{
    CompanyTableMessageFn previous = g_writer;
    g_writer = writer ? writer : WriteAuditAndMessage;
    return previous;
}

void* InicializaTabEmpresas(int32_t* count, int32_t* limit, int32_t entrySize)
{
    void* array = nullptr;
    // A size of 0 or less leaves array null and so takes the same path as a failed allocation,
    // which ends the process.
    if (entrySize > 0) {
        array = NV_MemMallocZero(static_cast<size_t>(kCompanyTableStep) * static_cast<size_t>(entrySize));
    }
    if (!array) {
        TAB_MESSAGE("InicializaTabEmpresas", kNoMemory);
        std::exit(1);
    }
    // Stored only after the allocation succeeded, and before the caller gets an array to work
    // with.
    g_entrySize = entrySize;
    *count = 0;
    *limit = kCompanyTableStep;
    return array;
}

int AumentaMemTabEmpresaSeNecessario(int32_t index, int32_t* limit, void** array)
{
    static const char kFunction[] = "AumentaMemTabEmpresaSeNecessario";
    if (g_entrySize == 0) {
        TAB_MESSAGE(kFunction, kNotInitialised);
        return 0;
    }
    if (index < *limit) return 1;
    // Steps of 2000 until the index has its place: a 1 always means the caller may use it.
    const int64_t steps = (int64_t(index) - *limit) / kCompanyTableStep + 1;
    // With a limit of 2000, index 2000 needs one step and gives 4000, while index 6500 needs 4500
    // / 2000 + 1 = 3 steps and gives 8000. The 64-bit sum cannot overflow before the range check.
    const int64_t newLimit = int64_t(*limit) + steps * kCompanyTableStep;
    // A limit that would pass the int range cannot be counted by the callers: same as no memory.
    void* grown = nullptr;
    if (*limit >= 0 && newLimit <= INT32_MAX) {
        // A new zeroed block leaves the old array untouched if the allocation fails and makes the
        // added entries zero without further work.
        grown = NV_MemMallocZero(EntryBytes(int32_t(newLimit)));
    }
    if (!grown) {
        TAB_MESSAGE(kFunction, kNoMemory);
        return 0;
    }
    // Copies every allocated entry, not just those in use, because this function is not told the
    // count.
    if (*array && *limit > 0) std::memcpy(grown, *array, EntryBytes(*limit));
    NV_MemFree(*array);
    *array = grown;
    *limit = int32_t(newLimit);
    char text[64];
    std::snprintf(text, sizeof text, "Novo limite de empresas: %d", *limit);
    TAB_MESSAGE(kFunction, text);
    return 1;
}

// Works in two passes, first the decisions and then the moves. With entries A B C D and B
// rejected, C moves to place 1 and D to place 2, place 3 is zeroed and *count becomes 3. The array
// keeps its size, so the caller's limit stays valid.
void CompactaTabEmpresas(CompanyKeepFn keep, CompanyReleaseFn release, int32_t* count, void* array)
{
    if (g_entrySize == 0) {
        TAB_MESSAGE("CompactaTabEmpresas", kNotInitialised);
        return;
    }
    int32_t used = *count;
    if (used <= 0 || !array || !keep) return;
    auto* flags = static_cast<unsigned char*>(NV_MemMalloc(static_cast<size_t>(used)));
    // Without memory for the flags nothing is dropped; the table and *count stay as they were.
    if (!flags) return;
    auto* entries = static_cast<unsigned char*>(array);
    const size_t size = static_cast<size_t>(g_entrySize);
    // Every decision is made while all entries are still in place, so keep may look at other
    // entries of the table.
    for (int32_t i = 0; i < used; i++) flags[i] = keep(entries + i * size) ? 1 : 0;
    int32_t next = 0;
    for (int32_t i = 0; i < used; i++) {
        unsigned char* entry = entries + i * size;
        if (!flags[i]) {
            if (release) release(entry);
            std::memset(entry, 0, size);
            continue;
        }
        // Until the first drop, next equals i and nothing needs to move. After it, next is below
        // i, so source and target are different entries and memcpy is allowed.
        if (next != i) {
            std::memcpy(entries + next * size, entry, size);
            // Clears the place just vacated, which is how the end of the table comes out zeroed.
            std::memset(entry, 0, size);
        }
        next++;
    }
    *count = next;
    NV_MemFree(flags);
}

namespace {

// Both strings include their terminator: 16 + 1 characters of text and 2 + 1 of code. A longer
// text would not fit.
struct ErrorKind {
    uint16_t kind;
    char text[17];
    char code[3];
};

const ErrorKind kErrorKinds[] = {
    {2, "Trn. indefinida ", "S2"},
    {3, "Campo indefinido", "V1"},
    {5, "Dados inconsist.", "S7"},
    {6, "Tamanho invalido", "S6"},
    {9, "DOC nao existe  ", "S3"},
    {10, "Dados invalidos ", "S4"},
    {11, "Senha invalida  ", "S8"},
    {12, "Estabel. indef. ", "V2"},
    {13, "CPF/CGC invalido", "V3"},
    {14, "Aprovado        ", "00"},
    {16, "Cartao vencido  ", "V6"},
    {17, "Excede parcelas ", "V8"},
    {19, "CVC/CVV invalido", "S4"},
    {21, "Produto invalido", "S4"},
    {22, "Erro Criptograf.", "A1"},
    {30, "Excede taxa     ", "V8"},
    {31, "Trn ja' efetuada", "V9"},
    {32, "Trans. invalida ", "S2"},
    {33, "Cartao invalido ", "S4"},
    {34, "Excede prazo    ", "FF"},
    {35, "Data invalida   ", "S4"},
    {36, "Garantia inval. ", "FF"},
    {37, "Er.leitura tarja", "FF"},
    {38, "Er.param.trilhas", "FF"},
};

const ErrorKind kUnknownKind = {0, "ERRO", "FF"};

}  // namespace

const char* GetErrorReplyText(int32_t kind, char* text, char* code)
{
    // Only the low 16 bits count, so 65550 is looked up as 14.
    const uint16_t key = static_cast<uint16_t>(kind);
    const ErrorKind* found = &kUnknownKind;
    for (const ErrorKind& k : kErrorKinds) {
        if (k.kind == key) {
            found = &k;
            break;
        }
    }
    if (text) {
        // Clears all 17 bytes first, so the short "ERRO" is followed by 13 zeros and nothing old
        // remains in the buffer.
        std::memset(text, 0, 17);
        std::memcpy(text, found->text, std::strlen(found->text));
    }
    if (code) {
        std::memcpy(code, found->code, 2);
        code[2] = '\0';
        return code;
    }
    return text ? text : found->text;
}
