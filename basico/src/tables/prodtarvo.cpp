// prodtarvo.cpp - the module's products layer (see the header).
#include "prodtarvo.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "prods/lib_tvoprods.h"
#include "trace_routing.h"

namespace {

// Answers product and brand questions about a card from its issuer code, using an open products
// database, built-in tables and the multibandeira ini files. InicializaProdutoTarvo must run
// first: it opens the database, selects the tables and records the institution, and the queries
// then read that shared state under one mutex. The traits in use decide which library calls are
// made and which institutions have tables. Some queries use only the database, others fall back to
// the built-in tables or use those alone. The ini files are consulted again at each brand query.
const char kCategory[] = "PRODTARVO";
const char kGlobalMultiBrand[] = "/tarvo/./config/multibandeira.ini";
const char kCompanyMultiBrand[] = "/tarvo/./config/empresas/%.8s/multibandeira.ini";
const char kMultiBrandSection[] = "Bandeiras";
const int64_t kMultiBrandMaxSize = 10485760;
const size_t kIssuerCompareMax = 50;
const size_t kCompanyCodeLength = 8;
// MatchEntry and FindMultiBrandCode return this one value for any kind of failure, so their
// callers only compare the result with 0.
const int kNotFound = 13;

// The mutex is created by the first ProductsLock and then kept; ResetProdutoTarvoForTest leaves
// both variables alone.
NV_ONCE g_once = 0;
NV_MUTEX g_mutex = nullptr;
ProdsDb* g_db = nullptr;
// True only after a successful open. Queries test this flag, not g_db, before they call the
// library.
bool g_dbOpen = false;
// Stays 0 until InicializaProdutoTarvo has found tables. SelectProductTables alone does not set
// it, and GetCardMultiBrandCode gives -1 while it is 0.
int g_institution = 0;
// Both tables end with a row whose text is empty; the search loops rely on that row to stop.
const ProductTableRow* g_issuers = nullptr;
const ProductTableRow* g_productCodes = nullptr;
// Atomic because SetProductOptions and ProductOptions use it without taking the mutex.
std::atomic<uint32_t> g_options{0};

// The institution codes the bank module's build has tables for.
const int kBankInstitutions[] = {5,   21,  41,  47,  70,  77,  82,  94,  113, 125, 128, 146, 169, 181, 192,
                                 196, 201, 203, 206, 207, 229, 265, 274, 279, 296, 297, 302, 303, 309};

const ProductsTraits kModuleTraits = {"tvocorvanet", nullptr, 0, true, &kProdsRulesTvo, false};
const ProductsTraits kBankTraits = {"tvodrav4", kBankInstitutions, sizeof kBankInstitutions / sizeof kBankInstitutions[0],
                                    false, &kProdsRulesBank, true};
// Null stands for kModuleTraits, so the layer works before anyone calls ProductsUseTraits. The
// acquire load in Traits pairs with the exchange there, so a thread that sees a new pointer also
// sees the traits behind it.
std::atomic<const ProductsTraits*> g_traits{nullptr};

const ProductsTraits& Traits()
{
    const ProductsTraits* t = g_traits.load(std::memory_order_acquire);
    return t ? *t : kModuleTraits;
}

// The build's table of the institution, or null when this build has none for it.
const ProductTableRow* IssuerTableOf(int institution)
{
    const ProductsTraits& t = Traits();
    // Traits without an institution list filter nothing and leave the answer to
    // BuiltInIssuerTable. With a list, an institution outside it gets null even if a table exists.
    if (t.institutions) {
        bool known = false;
        for (size_t i = 0; i < t.institutionCount && !known; ++i) known = t.institutions[i] == institution;
        if (!known) return nullptr;
    }
    return BuiltInIssuerTable(institution);
}

NV_RESULT CreateMutex()
{
    NV_RESULT rc = NV_MutexCreate(&g_mutex, 0);
    if (rc != NV_SUCCESS) {
        // ProductsLock tests this pointer, so it must be null after a failed creation.
        g_mutex = nullptr;
        char text[128];
        NV_StrFormat(text, sizeof text, "[%s] Falha ao criar semaforo", NV_ErrorName(rc));
        LogTraceMessage(nullptr, 20, kCategory, "nv_startup_module", __FILE__, __LINE__, text);
    }
    return rc;
}

// Holds the products mutex for a scope (created once; without it the calls run unserialised).
class ProductsLock {
public:
    ProductsLock()
    {
        NV_CallOnce(CreateMutex, &g_once);
        // Public functions call each other with the lock held, as InicializaProdutoTarvo does with
        // InicializaBaseProds, so this relies on a mutex that its holder may lock again. held_
        // makes each scope undo only the lock it took itself.
        held_ = g_mutex && NV_MutexLock(&g_mutex) == NV_SUCCESS;
    }
    ~ProductsLock()
    {
        if (held_) NV_MutexUnlock(&g_mutex);
    }
    ProductsLock(const ProductsLock&) = delete;
    ProductsLock& operator=(const ProductsLock&) = delete;

private:
    bool held_;
};

void Trace(const char* function, int line, const char* text)
{
    LogTraceMessage(nullptr, 20, kCategory, function, __FILE__, line, text);
}

// The flags byte of a product: 1 for a brand created by a user, 3 for a product created by a
// user, 2 for the reserved switch, combined.
uint8_t ProductFlagsByte(const ProdsProduct& p)
{
    uint8_t flags = 0;
    if (p.brandCreatedByUser) flags |= 1;
    // 3 already contains the bit of a user's brand, so the possible results are 0, 1 and 3.
    if (p.createdByUser) flags |= 3;
    return flags;
}

const ProductTableRow* FindIssuerRow(const char* issuer)
{
    if (!g_issuers || !issuer) return nullptr;
    size_t n = NV_StrLenN(issuer, kIssuerCompareMax);
    for (const ProductTableRow* r = g_issuers; r->text[0]; ++r) {
        // Length and bytes must both agree, so issuer "12" does not match a row "123". An issuer
        // longer than 50 characters is compared by its first 50.
        if (NV_StrLenN(r->text, kProductRowTextSize) == n && std::memcmp(r->text, issuer, n) == 0) return r;
    }
    return nullptr;
}

const ProductTableRow* FindProductCodeRow(const ProductTableRow& issuer)
{
    if (!g_productCodes) return nullptr;
    for (const ProductTableRow* r = g_productCodes; r->text[0]; ++r) {
        // A row with variant 0 is general: it fits any variant of its type, and any brand too when
        // its brand is 0. Other rows must agree in brand, type and variant. The first fit wins, so
        // a general row placed before a specific one hides it.
        if (r->variant == 0) {
            if (r->type == issuer.type && (r->brand == 0 || r->brand == issuer.brand)) return r;
        } else if (r->brand == issuer.brand && r->type == issuer.type && r->variant == issuer.variant) {
            return r;
        }
    }
    return nullptr;
}

bool ValidCompanyCode(const char* code)
{
    if (!code) return false;
    // The terminator is not a letter or digit, so a shorter code fails at its end and nothing
    // beyond it is read. The check after the loop refuses longer codes.
    for (size_t i = 0; i < kCompanyCodeLength; ++i) {
        char c = code[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return code[kCompanyCodeLength] == '\0';
}

int32_t TranslateBrandCode(int32_t code)
{
    // Pairs of the code in the ini entry and the brand number in the product rows. The mapping is
    // a single step: 7 becomes 4 and is not carried on to 1, although 4 by itself becomes 1.
    static const int32_t kMap[][2] = {{4, 1}, {7, 4}, {23, 21}, {51, 50}, {53, 52}, {60, 65}, {61, 5}};
    for (const auto& m : kMap) {
        if (m[0] == code) return m[1];
    }
    if (code == 74 && Traits().map74) return 190;
    return code;
}

// A whole field as a signed decimal number (blanks around it allowed).
bool FieldNumber(const char* begin, const char* end, int32_t* out)
{
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
    // A field that is empty or all blanks is not read as zero; it makes the whole entry fail to
    // match.
    if (begin == end) return false;
    return NV_StrToInt32(out, begin, static_cast<size_t>(end - begin), 10) == NV_SUCCESS;
}

// One [Bandeiras] value against the row: 0 with the brand number, else kNotFound.
int MatchEntry(const char* value, const ProductTableRow& row, int32_t* brand)
{
    const char* fields[5];
    const char* p = value;
    int separators = 0;
    fields[0] = p;
    for (; *p; ++p) {
        if (*p != ';') continue;
        ++separators;
        if (separators < 5) fields[separators] = p + 1;
    }
    // Four fields are required, so three separators at least. The second field is never read and
    // anything after the fourth is ignored.
    if (separators < 3) return kNotFound;
    const char* fieldEnd[4];
    for (int i = 0; i < 4; ++i) {
        const char* e = std::strchr(fields[i], ';');
        // The last field may have no separator after it and then runs to the end of the value.
        fieldEnd[i] = e ? e : fields[i] + std::strlen(fields[i]);
    }
    int32_t code = 0, type = 0, number = 0;
    if (!FieldNumber(fields[0], fieldEnd[0], &code) || !FieldNumber(fields[2], fieldEnd[2], &type) ||
        !FieldNumber(fields[3], fieldEnd[3], &number)) {
        return kNotFound;
    }
    // The types an entry may name for the row: its own, 1 for type 5, 2 and 3 for type 6; for any
    // other type the unused places hold 0, so an entry of type 0 fits it.
    int32_t types[3] = {row.type, 0, 0};
    if (row.type == 5) types[1] = types[2] = 1;
    if (row.type == 6) {
        types[1] = 2;
        types[2] = 3;
    }
    // The value "4;x;1;30" fits a row of brand 1 and type 5: code 4 translates to 1, type 1 is
    // allowed for type 5, and *brand becomes 30. A fourth field of 0 gives -1 instead, meaning a
    // match without a brand number. *brand is written only once all tests have passed.
    if (TranslateBrandCode(code) != row.brand) return kNotFound;
    if (type != types[0] && type != types[1] && type != types[2]) return kNotFound;
    *brand = number == 0 ? -1 : number;
    return 0;
}

// The card's product from the open database, by the build's library call: true when found.
bool DatabaseProduct(const char* issuer, const char* binLow, const char* binHigh, ProdsProduct* p)
{
    std::memset(p, 0, sizeof *p);
    if (!g_dbOpen) return false;
    // This call takes the BIN range and fills the product directly. The bank call below knows only
    // the issuer code, so the range has no effect there and its fields are copied over one by one.
    if (!Traits().bankCalls) return BT_ProdsRetornaProdutov2(g_db, issuer, binLow, binHigh, p) == PRODS_OK;
    ProductInfo info;
    if (BT_ProdsRetornaProduto(g_db, issuer, &info) != PRODS_OK) return false;
    p->brandId = info.brandId;
    p->productId = info.productId;
    p->type = info.type;
    p->subtype = info.subtype;
    p->temporary = info.temporary;
    p->createdByUser = info.createdByUser;
    p->brandCreatedByUser = info.brandCreatedByUser;
    p->privateLabel = info.privateLabel;
    // Copies the full size of p->name, so the name in ProductInfo must be at least as large.
    std::memcpy(p->name, info.name, sizeof p->name);
    return true;
}

// The service-1 code of the card from the open database, by the build's library call.
bool DatabaseServiceCode(const char* issuer, const char* binLow, const char* binHigh, int32_t* code)
{
    if (!g_dbOpen) return false;
    if (Traits().bankCalls) return BT_ProdsRetornaCodigoServico1(g_db, issuer, code) == PRODS_OK;
    return BT_ProdsRetornaCodigoServico1v2(g_db, issuer, binLow, binHigh, code) == PRODS_OK;
}

// Resolves the card's row: from the database (institution 5) or the built-in issuer table.
bool CardRow(const char* issuer, const char* binLow, const char* binHigh, ProductTableRow* row)
{
    std::memset(row, 0, sizeof *row);
    // Only institution 5 takes its row from the database; when the card is not found there, the
    // built-in table still gets its chance.
    if (g_dbOpen && g_institution == 5) {
        ProdsProduct p;
        if (DatabaseProduct(issuer, binLow, binHigh, &p)) {
            // The database product has no row text, so the issuer code serves as one.
            NV_StrCopy(row->text, sizeof row->text, issuer ? issuer : "");
            row->brand = p.brandId;
            row->type = p.type;
            row->variant = p.subtype;
            return true;
        }
    }
    const ProductTableRow* r = FindIssuerRow(issuer);
    if (!r) return false;
    *row = *r;
    return true;
}

}  // namespace

void InicializaBaseProds(int institution)
{
    ProductsLock lock;
    // The old database is closed before the new one is opened, so a failed open leaves no database
    // at all, not the previous one.
    if (g_db) BT_ProdsFinaliza(g_db);
    g_db = nullptr;
    g_dbOpen = false;
    char error[500];
    if (BT_ProdsInicializaTvoEx(&g_db, institution, ResolveBasePath("/tarvo/."), Traits().prodsRules, error,
                                sizeof error) == PRODS_OK) {
        g_dbOpen = true;
    } else {
        // Drops whatever the failed call left in the handle, so that a later initialisation does
        // not try to close it.
        g_db = nullptr;
        Trace("InicializaBaseProds", __LINE__, error);
    }
}

void InicializaProdutoTarvo(int institution)
{
    ProductsLock lock;
    if (institution <= 0) {
        Trace("InicializaProdutoTarvo", __LINE__, "Codigo IF invalido");
        return;
    }
    // A database that does not open is only traced. The tables are still selected, and the queries
    // that can use them go on answering.
    InicializaBaseProds(institution);
    if (SelectProductTables(institution) != NV_SUCCESS) {
        Trace("InicializaProdutoTarvo", __LINE__, "Falha ao carregar as tabelas");
        return;
    }
    // Set last, so a new institution is recorded only once its tables were found.
    g_institution = institution;
}

NV_RESULT SelectProductTables(int institution)
{
    ProductsLock lock;
    const ProductTableRow* issuers = IssuerTableOf(institution);
    // The lookup comes before any assignment, so an institution without tables leaves the earlier
    // selection in place.
    if (!issuers) return kNoProductTables;
    g_issuers = issuers;
    g_productCodes = BuiltInProductCodeTable();
    return NV_SUCCESS;
}

void SetProductOptions(uint32_t options)
{
    g_options.store(options);
}

uint32_t ProductOptions()
{
    return g_options.load();
}

const ProductsTraits* ProductsModuleTraits()
{
    return &kModuleTraits;
}

const ProductsTraits* ProductsBankTraits()
{
    return &kBankTraits;
}

const ProductsTraits* ProductsUseTraits(const ProductsTraits* traits)
{
    // Passing null goes back to the module's traits. The previous traits are returned, never null,
    // so a caller can restore them with a second call.
    const ProductsTraits* old = g_traits.exchange(traits, std::memory_order_acq_rel);
    return old ? old : &kModuleTraits;
}

int ProdsBeginBinUpdate(const char* companyCode)
{
    ProductsLock lock;
    if (!g_dbOpen) return 0;
    char company[kCompanyCodeLength + 1];
    // Copies at most 8 characters; a null code becomes an empty text.
    NV_StrFormat(company, sizeof company, "%.8s", companyCode ? companyCode : "");
    return BT_ProdsComecaAtualizacaoBins(g_db, company) == PRODS_OK ? 1 : 0;
}

int ProdsAddBin(const char* binLow, const char* binHigh, const char* issuerCode, int kind, const char* name)
{
    (void)kind;
    (void)name;
    ProductsLock lock;
    // Gives a library result code, unlike ProdsBeginBinUpdate, which turns its result into 1 or 0.
    if (!g_dbOpen) return PRODS_FAILED;
    return BT_ProdsAdicionaBin(g_db, binLow, binHigh, issuerCode);
}

void ProdsEndBinUpdate(int commit)
{
    ProductsLock lock;
    if (!g_dbOpen) return;
    // The traits select the library's closing call; commit is handed on unchanged in both cases.
    if (Traits().bankCalls) {
        BT_ProdsFinishBinUpdate(g_db, commit);
    } else {
        BT_ProdsFinalizaAtualizacaoBins(g_db, commit);
    }
}

int GetCardProductCodeEx(char* out, const char* issuerCode, const char* binLow, const char* binHigh)
{
    ProductsLock lock;
    char ignored[kProductCodeLength];
    if (!out) out = ignored;  // the answer alone is wanted
    // The zeros are written before any lookup, so a caller that gets 0 finds "00000" in out.
    std::memcpy(out, "00000", kProductCodeLength);
    {
        int32_t code = 0;
        if (DatabaseServiceCode(issuerCode, binLow, binHigh, &code)) {
            // Code 123 is returned as "00123". Code 123456 does not fit: it is traced, and the
            // search goes on in the built-in tables.
            if (code >= 0 && code <= 99999) {
                char text[16];
                std::snprintf(text, sizeof text, "%05d", static_cast<int>(code));
                std::memcpy(out, text, kProductCodeLength);
                return 1;
            }
            // A code that does not fit the five digits would reach the terminal cut into another
            // product's code: the base's row is not used and the built-in tables answer.
            char text[96];
            NV_StrFormat(text, sizeof text, "Codigo de produto invalido [%d] IR[%.50s]", static_cast<int>(code),
                         issuerCode ? issuerCode : "");
            Trace("GetCardProductCodeEx", __LINE__, text);
        }
    }
    const ProductTableRow* issuer = FindIssuerRow(issuerCode);
    if (!issuer) return 0;
    const ProductTableRow* product = FindProductCodeRow(*issuer);
    if (!product) return 0;
    size_t n = NV_StrLenN(product->text, kProductCodeLength);
    // Copies only the text's own characters, so a shorter one keeps zeros on the right from the
    // preset: "123" gives "12300".
    std::memcpy(out, product->text, n);
    return 1;
}

int GetCardProductCode(char* out, const char* issuerCode)
{
    // Without a BIN range, the issuer code alone decides the product.
    return GetCardProductCodeEx(out, issuerCode, nullptr, nullptr);
}

int GetCardServiceCode(char* out, const char* issuerCode)
{
    return GetCardProductCodeEx(out, issuerCode, nullptr, nullptr);
}

void GetProductText(char* out, const char* issuerCode)
{
    ProductsLock lock;
    if (!out) return;
    // Out stays all zeros when the database is closed, the product is missing or the text has the
    // wrong length. This also supplies the terminator, which the copy at the end leaves out.
    std::memset(out, 0, kProductTextSize);
    ProdsProduct p;
    if (!DatabaseProduct(issuerCode, nullptr, nullptr, &p)) return;
    char text[64];
    // The widths 5, 4, 2, 2 and 2 add up to 15 characters. Brand 21, product 7, flags 1, type 5
    // and subtype 2 give "000210007010502".
    const int n = std::snprintf(text, sizeof text, "%05u%04d%02X%02d%02d", static_cast<unsigned>(p.brandId),
                                static_cast<int>(p.productId), static_cast<unsigned>(ProductFlagsByte(p)),
                                static_cast<int>(p.type), static_cast<int>(p.subtype));
    // A number wider than its field would shift those after it, so a text of any other length is
    // dropped whole rather than cut.
    if (n == int(kProductTextSize - 1)) std::memcpy(out, text, kProductTextSize - 1);
}

size_t GetCardProductName(char* out, size_t size, const char* issuerCode)
{
    ProductsLock lock;
    if (!out || size == 0) return 0;
    out[0] = '\0';
    ProdsProduct p;
    if (!DatabaseProduct(issuerCode, nullptr, nullptr, &p)) return 0;
    // The bound keeps the read inside p.name and leaves a byte in out for the terminator: with
    // size 10, at most 9 characters are copied when the name array has 10 or more.
    const size_t n = NV_StrLenN(p.name, sizeof p.name < size ? sizeof p.name : size - 1);
    std::memcpy(out, p.name, n);
    out[n] = '\0';
    return n;
}

void GetProductRecord10(uint8_t* out, const char* issuerCode)
{
    // Takes no lock of its own; GetCardProductInfo does that and fills the same ten bytes.
    GetCardProductInfo(out, issuerCode);
}

int GetCardMultiBrandCode(const char* companyCode, const char* issuerCode)
{
    ProductsLock lock;
    if (g_institution <= 0) return -1;
    const ProductTableRow* row = FindIssuerRow(issuerCode);
    if (!row) return -1;
    int32_t brand = -1;
    // -1 covers no institution, an unknown issuer, no matching entry, and an entry whose brand
    // number is 0. Only the built-in issuer table is used here, not the database.
    return FindMultiBrandCode(&brand, row, companyCode) == 0 ? brand : -1;
}

void GetCardProductInfo(uint8_t* out, const char* issuerCode)
{
    ProductsLock lock;
    if (!out) return;
    std::memset(out, 0, kCardProductInfoSize);
    ProdsProduct p;
    if (!DatabaseProduct(issuerCode, nullptr, nullptr, &p)) return;
    uint32_t brand = static_cast<uint32_t>(p.brandId);
    uint16_t product = static_cast<uint16_t>(p.productId);
    uint16_t subtype = static_cast<uint16_t>(p.subtype);
    // Multi-byte numbers are written low byte first, whatever the byte order of the machine: brand
    // 260 becomes 4, 1, 0, 0. Product and subtype take two bytes each and are cut to 16 bits,
    // while type is cut to one byte.
    out[0] = static_cast<uint8_t>(brand);
    out[1] = static_cast<uint8_t>(brand >> 8);
    out[2] = static_cast<uint8_t>(brand >> 16);
    out[3] = static_cast<uint8_t>(brand >> 24);
    out[4] = static_cast<uint8_t>(product);
    out[5] = static_cast<uint8_t>(product >> 8);
    out[6] = ProductFlagsByte(p);
    out[7] = static_cast<uint8_t>(p.type);
    out[8] = static_cast<uint8_t>(subtype);
    out[9] = static_cast<uint8_t>(subtype >> 8);
}

int IsCardBrandInList(const char* companyCode, const char* issuerCode, const char* binLow, const char* binHigh,
                      const int32_t* brands, int count)
{
    ProductsLock lock;
    ProductTableRow row;
    if (!CardRow(issuerCode, binLow, binHigh, &row)) return 0;
    // Type 4 is accepted before the ini file is looked at, whatever brands the caller lists.
    if (row.type == 4) return 1;  // private label
    int32_t brand = 0;
    bool matched = FindMultiBrandCode(&brand, &row, companyCode) == 0;
    // A card without a matching entry, or with one that gives no brand number, is looked for as 0,
    // so it passes only if the list contains 0.
    int32_t wanted = matched ? (brand < 0 ? 0 : brand) : 0;
    for (int i = 0; brands && i < count; ++i) {
        if (brands[i] == wanted) return 1;
    }
    return 0;
}

int IsCardBrandAccepted(const char* companyCode, const char* issuerCode)
{
    ProductsLock lock;
    // The second element counts only when bit 0 of the options is set. With the bit clear, a card
    // must map to the institution's own number; with it set, cards that map to 0 are accepted too.
    // Type 4 passes either way.
    const int32_t brands[2] = {g_institution, 0};
    return IsCardBrandInList(companyCode, issuerCode, nullptr, nullptr, brands, (g_options.load() & 1) ? 2 : 1);
}

int FindMultiBrandCode(int32_t* brand, const ProductTableRow* row, const char* companyCode)
{
    if (!brand || !row) return kNotFound;
    char path[512];
    NV_FILE_STAT st;
    bool chosen = false;
    if (companyCode && *companyCode) {
        // The code becomes a directory name, so an unusable one ends the search here and does not
        // fall back to the global file.
        if (!ValidCompanyCode(companyCode)) {
            Trace("FindMultiBrandCode", __LINE__, "Codigo de empresa invalido");
            return kNotFound;
        }
        char builtIn[128];
        NV_StrFormat(builtIn, sizeof builtIn, kCompanyMultiBrand, companyCode);
        NV_StrCopy(path, sizeof path, ResolveBasePath(builtIn));
        // Only a missing company file leads to the global one. If the company file exists but has
        // no matching entry, the answer is not found.
        chosen = NV_PathStat(&st, path, NV_STAT_TYPE | NV_STAT_SIZE) == NV_SUCCESS;
    }
    if (!chosen) {
        NV_StrCopy(path, sizeof path, ResolveBasePath(kGlobalMultiBrand));
        if (NV_PathStat(&st, path, NV_STAT_TYPE | NV_STAT_SIZE) != NV_SUCCESS) return kNotFound;
    }
    // The size sets the allocation below, so a file of 10 MiB or more is refused first, as is
    // anything that is not a regular file.
    if (st.type != NV_STAT_TYPE_FILE || st.size >= kMultiBrandMaxSize) return kNotFound;
    size_t size = static_cast<size_t>(st.size) + 10;
    char* list = static_cast<char*>(NV_MemMallocZero(size));
    if (!list) return kNotFound;
    int length = NV_InifileGetKeyValues(kMultiBrandSection, list, size, path);
    int result = kNotFound;
    if (length > 0) {
        // The list holds key=value texts, each ended by a zero byte, with an empty text as the end
        // mark. The first entry that matches the row wins, so the order of entries in the file
        // matters.
        for (const char* pair = list; *pair; pair += std::strlen(pair) + 1) {
            // Splits at the first '=', so the value itself may contain more of them.
            const char* value = std::strchr(pair, '=');
            if (!value) continue;
            if (MatchEntry(value + 1, *row, brand) == 0) {
                result = 0;
                break;
            }
        }
    }
    NV_MemFree(list);
    return result;
}

void ResetProdutoTarvoForTest()
{
    ProductsLock lock;
    g_options.store(0);
    // The database is closed before its handle is cleared, as nothing else would still hold it.
    // The traits chosen through ProductsUseTraits are not reset.
    if (g_db) BT_ProdsFinaliza(g_db);
    g_db = nullptr;
    g_dbOpen = false;
    g_institution = 0;
    g_issuers = nullptr;
    g_productCodes = nullptr;
}
