// fuel_products.cpp - the fuel-control files and the product table (see fuel_products.h).
#include "fuel_products.h"

#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "ini_wrappers.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "server_core.h"

namespace {

// Builds a company's table of allowed fuel products from ini files and answers lookups and page
// queries. Either the caller or FuelTableUsesSecondGeneration picks one of two sets of files, and
// the loader for that set joins them key by key and feeds a ProductList. Finish then hands the
// heap block to the caller's FuelProductTable, which holds it until FuelTableFree. FuelTableFind
// works on a loaded table alone, while FuelProductPage goes back to the ini files at each call.
// The public functions check the company code before it becomes part of a path.
constexpr char kConfigDir[] = "/tarvo/./config";
constexpr char kFuelCtrlSection[] = "FUEL-CTRL";
constexpr char kProductsSection[] = "Produtos";
constexpr size_t kValueSize = 21;  // values: at most 20 characters
constexpr size_t kPathSize = 300;

struct FuelPath {
    char text[kPathSize];
};

// "config/<name>".
FuelPath GeneralFile(const char* name)
{
    FuelPath p;
    std::snprintf(p.text, sizeof p.text, "%s/%s", ResolveBasePath(kConfigDir), name);
    return p;
}

// "config/empresas/<company>/<name>" when that file exists, else "config/<name>".
FuelPath CompanyOrGeneralFile(const char* company, const char* name)
{
    FuelPath p;
    std::snprintf(p.text, sizeof p.text, "%s/empresas/%.8s/%s", ResolveBasePath(kConfigDir), company, name);
    // The fallback is for the whole file: once the company has its own, a key missing there is not
    // looked up in the general one.
    if (NV_PathExists(p.text)) return p;
    return GeneralFile(name);
}

size_t ReadValue(const char* section, const char* key, char* out, size_t size, const char* path)
{
    out[0] = '\0';
    return size_t(NV_InifileGetString(section, key, "", out, size, path));
}

void CopyText(char* out, const char* text, size_t max)
{
    // The size passed is max + 1, so out must have room for max characters and the terminator;
    // longer text is cut.
    std::snprintf(out, max + 1, "%s", text);
}

// The code as the table keeps it.
void StoreCode(char out[21], const char* code, int stripZeros)
{
    // Zeros are dropped before the cut to 20 characters, so the limit counts from the first other
    // character. "00120" becomes "120", and a code made only of zeros becomes an empty text.
    if (stripZeros)
        while (*code == '0') ++code;
    CopyText(out, code, 20);
}

// A growing array of products.
struct ProductList {
    FuelProduct* entries = nullptr;
    int32_t count = 0;
    int32_t room = 0;
    // Once set, later Add calls do nothing and Finish gives 0, so the loaders need no check after
    // each Add.
    bool failed = false;

    void Add(const char* code, const char* second, const char* text, int stripZeros)
    {
        if (failed) return;
        if (count == room) {
            // Room goes 16, 32, 64 and so on, so a long list needs few reallocations.
            const int32_t grown = room ? room * 2 : 16;
            // The result goes to a separate pointer because entries must still hold the old block
            // on failure, for Finish to free.
            auto* bigger = static_cast<FuelProduct*>(NV_MemRealloc(entries, size_t(grown) * sizeof(FuelProduct)));
            if (!bigger) {
                failed = true;
                return;
            }
            entries = bigger;
            room = grown;
        }
        FuelProduct& e = entries[count++];
        std::memset(&e, 0, sizeof e);
        StoreCode(e.code, code, stripZeros);
        CopyText(e.second, second, 20);
        CopyText(e.text, text, 20);
    }
    // Hands the entries to the table (the empty block when there are none).
    int Finish(FuelProductTable* table)
    {
        if (failed) {
            NV_MemFree(entries);
            return 0;
        }
        if (count == 0) {
            NV_MemFree(entries);
            // A load without products still counts as loaded, so the table gets a zero-size block
            // in place of the null that marks a table not loaded.
            entries = static_cast<FuelProduct*>(NV_MemMalloc(0));
        }
        table->entries = entries;
        table->count = count;
        return 1;
    }
};

// The network files: [FUEL-CTRL] pairs matched with [vevo_N] of the general file.
int LoadFromNetworkFiles(const FuelFileRules& rules, const char* company, FuelProductTable* table)
{
    const FuelPath general = GeneralFile("fuel-ctrl.ini");
    const FuelPath own = CompanyOrGeneralFile(company, "fuel-ctrl.ini");
    // When the company has no file of its own, both paths name the general file; otherwise both
    // files must exist.
    if (!NV_PathExists(general.text) || !NV_PathExists(own.text)) return 0;
    char* keys = IniSectionKeyList(kFuelCtrlSection, own.text);
    if (!keys) return 0;

    struct Pair {
        char code[21];
        char fuel[kValueSize];
    };
    int32_t pairCount = 0;
    for (const char* k = keys; *k; k += std::strlen(k) + 1) ++pairCount;
    // One slot for each key is enough, since a key adds at most one pair. The count is at least 1
    // because IniSectionKeyList gives null for a section without keys.
    auto* pairs = static_cast<Pair*>(NV_MemMallocZero(size_t(pairCount) * sizeof(Pair)));
    if (!pairs) {
        NV_MemFree(keys);
        return 0;
    }
    int32_t used = 0;
    for (const char* k = keys; *k; k += std::strlen(k) + 1) {
        char value[kValueSize];
        const size_t n = ReadValue(kFuelCtrlSection, k, value, sizeof value, own.text);
        // An identifier of 1 to 6 characters is kept; "GASOLINA", with 8, drops its key from the
        // join.
        if (n < 1 || n > 6) continue;
        StoreCode(pairs[used].code, k, rules.stripCodeZeros);
        CopyText(pairs[used].fuel, value, 20);
        ++used;
    }
    NV_MemFree(keys);

    char section[32];
    std::snprintf(section, sizeof section, "vevo_%d", rules.network);
    ProductList list;
    // A general file without this network's section is no failure: the list stays empty and the
    // load succeeds with zero products.
    if (char* fuels = IniSectionKeyList(section, general.text)) {
        for (const char* s = fuels; *s; s += std::strlen(s) + 1) {
            // The table follows the order of the network section, and the first pair with the same
            // fuel wins. With 1=GC and 2=GC in [FUEL-CTRL] and GC=77 in the network section, the
            // one entry has code "1" and second text "77".
            const Pair* match = nullptr;
            for (int32_t i = 0; i < used && !match; ++i)
                if (std::strcmp(pairs[i].fuel, s) == 0) match = &pairs[i];
            char network[kValueSize];
            if (!match || ReadValue(section, s, network, sizeof network, general.text) == 0) continue;
            char text[kValueSize];
            // The result is not tested, so a fuel without a product text is still listed, with an
            // empty text.
            ReadValue(kProductsSection, s, text, sizeof text, general.text);
            // The last argument is 0 because the code was already stripped, if the rules ask for
            // it, when the pair was stored.
            list.Add(match->code, network, text, 0);
        }
        NV_MemFree(fuels);
    }
    // The pairs can go before Finish because Add copied their texts into the entries.
    NV_MemFree(pairs);
    return list.Finish(table);
}

// The second-generation files: fuel-ctrl2.ini, basefuelctrl.ini and prodcomb.ini.
int LoadFromSecondGeneration(const FuelFileRules& rules, const char* company, FuelProductTable* table)
{
    const FuelPath base = GeneralFile("combustivel/basefuelctrl.ini");
    const FuelPath ctrl2 = CompanyOrGeneralFile(company, "combustivel/fuel-ctrl2.ini");
    const FuelPath prodcomb = CompanyOrGeneralFile(company, "combustivel/prodcomb.ini");
    if (!NV_PathExists(base.text) || !NV_PathExists(ctrl2.text) || !NV_PathExists(prodcomb.text)) return 0;
    char* keys = IniSectionKeyList(rules.section, ctrl2.text);
    if (!keys) return 0;
    // Size of the read buffer with its terminator: a baseTextMax of 12 gives 13, while 0 or
    // anything from 20 up gives 21, the full size of text.
    const size_t textSize = (rules.baseTextMax && rules.baseTextMax < 20 ? rules.baseTextMax : 20) + 1;
    ProductList list;
    for (const char* k = keys; *k; k += std::strlen(k) + 1) {
        char fuel[kValueSize];
        if (ReadValue(rules.section, k, fuel, sizeof fuel, ctrl2.text) == 0) continue;
        char text[kValueSize];
        if (ReadValue(rules.section, fuel, text, textSize, base.text) == 0) continue;
        // The key is looked up exactly as fuel-ctrl2.ini writes it, because zeros are stripped
        // only later, in Add. A key "0012" therefore needs "0012" in prodcomb.ini too, not "12".
        if (!IniGeralKeyIsSet(k, prodcomb.text)) continue;
        list.Add(k, fuel, text, rules.stripCodeZeros);
    }
    NV_MemFree(keys);
    return list.Finish(table);
}

// The code without blanks around it and without leading '0' characters.
void NormalizedCode(const char* code, char out[21])
{
    char work[21];
    CopyText(work, code, 20);
    // Blanks go first because a leading one would stop the loop that skips zeros: " 0012 " becomes
    // "0012" and then "12".
    NV_StrTrim(work, " ", " ");
    const char* p = work;
    while (*p == '0') ++p;
    CopyText(out, p, 20);
}

}  // namespace

int FuelTableUsesSecondGeneration(const FuelFileRules& rules, const char* company)
{
    // Rules without a section never choose the second-generation files.
    if (!rules.section || !IsValidCompanyCode(company)) return 0;
    const FuelPath ctrl2 = CompanyOrGeneralFile(company, "combustivel/fuel-ctrl2.ini");
    // Only the existence of a key matters here, so the list is freed unread.
    char* keys = IniSectionKeyList(rules.section, ctrl2.text);
    if (!keys) return 0;
    NV_MemFree(keys);
    return 1;
}

int FuelTableLoad(const FuelFileRules& rules, const char* company, FuelProductTable* table)
{
    return FuelTableLoadFrom(rules, company, FuelTableUsesSecondGeneration(rules, company), table);
}

int FuelTableLoadFrom(const FuelFileRules& rules, const char* company, int secondGeneration, FuelProductTable* table)
{
    // A refusal here leaves *table as the caller passed it.
    if (!table || rules.network == 0 || !IsValidCompanyCode(company)) return 0;
    // The old entries pointer is overwritten without being freed, so a loaded table must go
    // through FuelTableFree before it is loaded again.
    table->count = 0;
    table->entries = nullptr;
    if (secondGeneration) return LoadFromSecondGeneration(rules, company, table);
    return LoadFromNetworkFiles(rules, company, table);
}

void FuelTableFree(FuelProductTable* table)
{
    if (!table) return;
    NV_MemFree(table->entries);
    // A null pointer and a zero count put the table back in the not loaded state, for which
    // FuelTableFind answers 0.
    table->entries = nullptr;
    table->count = 0;
}

int FuelTableFind(const FuelProductTable* table, const char* code, char* second, char* text)
{
    if (!table || !table->entries || !code) return 0;
    for (int32_t i = 0; i < table->count; ++i) {
        char entryCode[21];
        // Only the stored code is normalised, not the one searched for: "7" finds an entry "007",
        // but searching for "007" finds nothing.
        NormalizedCode(table->entries[i].code, entryCode);
        if (std::strcmp(entryCode, code) != 0) continue;
        if (second) CopyText(second, table->entries[i].second, 20);
        if (text) CopyText(text, table->entries[i].text, 20);
        return 1;
    }
    return 0;
}

int FuelProductPage(const char* company, int* start, ProductListEntry* items, int max)
{
    if (!start || !items || max <= 0 || !IsValidCompanyCode(company)) return 0;
    const FuelPath own = CompanyOrGeneralFile(company, "fuel-ctrl.ini");
    const FuelPath general = GeneralFile("fuel-ctrl.ini");
    char* keys = IniSectionKeyList(kFuelCtrlSection, own.text);
    if (!keys) return 0;
    int keyCount = 0;
    for (const char* k = keys; *k; k += std::strlen(k) + 1) ++keyCount;
    // A start equal to the number of keys is let through; it fills no item and sets *start back to
    // 0.
    if (*start > keyCount || *start < 0) *start = 0;

    int index = 0, filled = 0;
    for (const char* k = keys; *k && filled < max; k += std::strlen(k) + 1) {
        // Longer keys would not fit the 6 characters copied into item.number, so they are passed
        // over rather than cut.
        if (std::strlen(k) >= 7) continue;
        if (index++ < *start) continue;
        char value[30];  // the product query reads up to 29 characters
        const size_t n = ReadValue(kFuelCtrlSection, k, value, sizeof value, own.text);
        if (n < 1 || n > 6) continue;
        ProductListEntry& item = items[filled++];
        // Clears the whole item first, so the fields not filled below reach the caller as zeros.
        std::memset(&item, 0, sizeof item);
        CopyText(item.number, k, 6);
        ReadValue(kProductsSection, value, item.name, sizeof item.name, general.text);
    }
    NV_MemFree(keys);
    const int next = *start + filled;
    *start = next < keyCount ? next : 0;
    return filled;
}
