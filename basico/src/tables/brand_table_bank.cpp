// brand_table_bank.cpp - the bank module's card-brand table: explicit loads of the credit and
// debit lists, lookups with small negative results, brand names and the default brand list per
// institution (see brand_table.h). It shares the file, the bound of a range side, the order of a
// list and the lookup with the other table (brand_table_internal.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "brand_table.h"
#include "brand_table_internal.h"
#include "ini_wrappers.h"
#include "nv_memory.h"
#include "nv_string.h"

namespace {

// Turns a card number into a brand code and a brand code into a name, using ranges read from an
// INI file. A load reads the key names of one section, parses each key as a number range and keeps
// the sorted result in g_lists, where FindBrandCode searches it. Names are not cached:
// GetBrandName reads them from the file at each call. A second table, g_defaults, is filled per
// institution and maps brand names to codes. Lookups need the matching load first, and the code
// takes no lock around either table.
const char kCreditSection[] = "Credito";
const char kDebitSection[] = "Debito";
const char kNameKey[] = "NomeBandeira";

// A null entries pointer means "not loaded", and LoadBrandTable, FreeBrandTable and FindBrandCode
// all test it. A loaded list has at least one entry and is kept in BrandNarrowerFirst order.
struct BankList {
    BrandRange* entries;
    int32_t count;
};

// Indexed by the result of BrandListKind, 0 for credit and 1 for debit. The results 2 and -1 are
// not valid indexes, so callers must reject them first.
BankList g_lists[2];
DefaultBrandEntry g_defaults[kDefaultBrandMax];
int32_t g_defaultCount = 0;

void FreeList(BankList* list)
{
    if (list->entries) NV_MemFree(list->entries);
    // Must become null, because LoadBrandTable refuses to load while entries is set.
    list->entries = nullptr;
    list->count = 0;
}

bool AllDigits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// A side of a range key: 1 to 9 digits or '?'.
bool ValidSide(const char* text, size_t n)
{
    if (n == 0 || n > kBrandDigits) return false;
    for (size_t i = 0; i < n; ++i)
        if ((text[i] < '0' || text[i] > '9') && text[i] != '?') return false;
    return true;
}

// kSkip drops a key without counting it, while kBad counts towards kBrandBadLinesMax, which ends
// the load.
enum class KeyResult { kEntry, kSkip, kBad };

// "start-end" (or "start" alone) into the entry's bounds.
KeyResult ParseKey(const char* key, BrandRange* entry)
{
    const char* dash = std::strchr(key, '-');
    const size_t firstLength = dash ? size_t(dash - key) : std::strlen(key);
    // A first side that is empty or too long marks the key as something other than a range, so it
    // is passed over and not counted as bad.
    if (firstLength == 0 || firstLength > kBrandDigits) return KeyResult::kSkip;
    if (!ValidSide(key, firstLength)) return KeyResult::kBad;
    char first[kBrandDigits + 1];
    std::memcpy(first, key, firstLength);
    first[firstLength] = '\0';

    char second[kBrandDigits + 1];
    // The second side starts as a copy of the first, so "45" alone, or "45-" with nothing after
    // the dash, covers 450000000 to 459999999.
    std::memcpy(second, first, sizeof first);
    if (dash) {
        const char* s = dash + 1;
        // Text from a second dash on is ignored: "45-47-x" is read as "45-47".
        const char* nextDash = std::strchr(s, '-');
        const size_t n = nextDash ? size_t(nextDash - s) : std::strlen(s);
        if (n > 0 && n <= kBrandDigits) {
            if (!ValidSide(s, n)) return KeyResult::kBad;
            std::memcpy(second, s, n);
            second[n] = '\0';
        }
    }
    // The low side is filled with 0 and the high side with 9. "45-47" gives 450000000 to 479999999
    // and a width of 29999999.
    entry->low = BrandBoundValue(first, '0');
    entry->high = BrandBoundValue(second, '9');
    // Rejects reversed ranges such as "47-45", where 459999999 is below 470000000. It also keeps
    // the unsigned subtraction that follows from wrapping.
    if (entry->high < entry->low) return KeyResult::kBad;
    entry->width = entry->high - entry->low;
    return KeyResult::kEntry;
}

// The card's first nine characters as a number; false unless all nine are digits.
bool CardPrefix(const char* card, uint32_t* out)
{
    if (!card || NV_StrLenN(card, kBrandDigits) < kBrandDigits || !AllDigits(card, kBrandDigits)) return false;
    uint32_t v = 0;
    // Nine digits give at most 999999999, which fits in 32 bits.
    for (size_t i = 0; i < kBrandDigits; ++i) v = v * 10 + uint32_t(card[i] - '0');
    *out = v;
    return true;
}

const char* DefaultBrandPath()
{
    return ResolveBasePath(kDefaultBrandTablePath);
}

// Appends the keys of one section of the default-brand file with the list value. False when
// memory runs out.
bool AddDefaultSection(const char* section, int32_t list)
{
    // The read is given two bytes less than the buffer holds. These stay zero, so the walk over
    // the key names finds an empty string at its end even when the list fills its space.
    char* keys = static_cast<char*>(NV_MemMallocZero(kDefaultBrandKeyListMax + 2));
    if (!keys) return false;
    const char* path = DefaultBrandPath();
    GetIniString(section, nullptr, "", keys, kDefaultBrandKeyListMax, path);
    // The names lie one after another, each with its own terminator. Keys beyond kDefaultBrandMax
    // are dropped and the function still returns true.
    for (const char* k = keys; *k && g_defaultCount < kDefaultBrandMax; k += std::strlen(k) + 1) {
        DefaultBrandEntry& e = g_defaults[g_defaultCount];
        std::memset(&e, 0, sizeof e);
        for (size_t i = 0; i < kDefaultBrandNameMax && k[i]; ++i) e.name[i] = k[i] == '?' ? '\0' : k[i];
        e.list = list;
        // The value is read with the key as it stands in the file, since the stored name may have
        // lost its '?' characters.
        e.code = GetIniInt(section, k, 0, path);
        ++g_defaultCount;
    }
    NV_MemFree(keys);
    return true;
}

}  // namespace

// Gives 0 for credit, 1 for debit, 2 for both and -1 for neither. Only 0 and 1 select a bank list;
// 2 is also the list value of default entries that serve both.
int BrandListKind(int flags)
{
    const bool credit = flags & kBrandCredit, debit = flags & kBrandDebit;
    if (credit && debit) return 2;
    if (credit) return 0;
    if (debit) return 1;
    return -1;
}

int LoadBrandTable(int flags)
{
    if (!IsBrandTableEnabled()) return kBrandDisabled;
    const int kind = BrandListKind(flags);
    if (kind != 0 && kind != 1) return kBrandBadFlags;
    BankList& list = g_lists[kind];
    // A loaded list is never refreshed here. To read the file again, call FreeBrandTable first.
    if (list.entries) return kBrandLoaded;
    const char* section = kind == 0 ? kCreditSection : kDebitSection;
    const char* path = BrandTablePath();

    char* keys = static_cast<char*>(NV_MemMallocZero(kBrandKeyListMax + 2));
    if (!keys) return kBrandNoMemory;
    GetIniString(section, nullptr, "", keys, kBrandKeyListMax, path);
    if (!keys[0]) {
        NV_MemFree(keys);
        return kBrandNothingValid;
    }
    size_t capacity = 0;
    // One place per key is enough, because the loop below stores at most one entry for each key.
    for (const char* k = keys; *k; k += std::strlen(k) + 1) ++capacity;
    if (capacity > size_t(kBrandListMax)) capacity = kBrandListMax;
    BrandRange* entries = static_cast<BrandRange*>(NV_MemMallocZero(capacity * sizeof(BrandRange)));
    if (!entries) {
        NV_MemFree(keys);
        return kBrandNoMemory;
    }
    int32_t count = 0, bad = 0;
    // Reaching the limit of bad lines only stops the reading. The entries accepted before it are
    // still sorted and used.
    for (const char* k = keys; *k && count < kBrandListMax && bad < kBrandBadLinesMax; k += std::strlen(k) + 1) {
        char value[kBrandValueMax + 1];
        GetIniString(section, k, "", value, sizeof value, path);
        if (std::strlen(value) != kBrandCodeChars) {
            ++bad;
            continue;
        }
        BrandRange entry = {};
        const KeyResult r = ParseKey(k, &entry);
        if (r == KeyResult::kSkip) continue;
        if (r == KeyResult::kBad) {
            ++bad;
            continue;
        }
        entry.code = NV_StrAtoI(value);
        entry.list = kind;
        entries[count++] = entry;
    }
    NV_MemFree(keys);
    if (count == 0) {
        NV_MemFree(entries);
        return kBrandNothingValid;
    }
    // The lookup returns the first range that holds the number, so narrow ranges must come first.
    // With keys "4" and "45", the prefix 451234567 finds "45" (width 9999999) before "4" (width
    // 99999999). The stable sort keeps file order between entries that compare equal.
    std::stable_sort(entries, entries + count, BrandNarrowerFirst);
    // The list is set only once everything has succeeded, so a failed load leaves it "not loaded"
    // and can be tried again.
    list.entries = entries;
    list.count = count;
    return count;
}

int FreeBrandTable(int flags)
{
    const int kind = BrandListKind(flags);
    if (kind != 0 && kind != 1) return kBrandBadFlags;
    if (!g_lists[kind].entries) return kBrandNotLoaded;
    FreeList(&g_lists[kind]);
    return 0;
}

int FindBrandCode(int flags, const char* cardNumber)
{
    uint32_t prefix = 0;
    // The card is checked before the flags, so an unusable card number gives kBrandNoMatch even
    // with bad flags.
    if (!CardPrefix(cardNumber, &prefix)) return kBrandNoMatch;
    const int kind = BrandListKind(flags);
    if (kind != 0 && kind != 1) return kBrandBadFlags;
    const BankList& list = g_lists[kind];
    if (!list.entries) return kBrandNotLoaded;
    const BrandRange* found = BrandLookup(list.entries, size_t(list.count), prefix);
    return found ? found->code : kBrandNoMatch;
}

int GetBrandName(int code, char* out, size_t size)
{
    // Passes a negative lookup result through unchanged, which lets GetBrandNameForCard hand over
    // the result of FindBrandCode without testing it.
    if (code < 0) return code;
    if (!out || size == 0) return kBrandNoOutput;
    out[0] = '\0';
    char section[16];
    // The section name is the code padded to five digits: code 12 reads section "00012".
    std::snprintf(section, sizeof section, "%05u", unsigned(code));
    char name[kBrandLongNameMax + 1];
    GetIniString(section, kNameKey, "", name, sizeof name, BrandTablePath());
    if (!name[0]) return kBrandNoName;
    NV_StrCopy(out, size, name);
    return int(std::strlen(out));
}

int GetBrandNameForCard(int flags, const char* cardNumber, char* out, size_t size)
{
    if (!out || size == 0) return kBrandNoOutput;
    // Needed here as well, because GetBrandName returns on a negative code before it touches out.
    out[0] = '\0';
    return GetBrandName(FindBrandCode(flags, cardNumber), out, size);
}

int LoadDefaultBrandTable(int ifCode)
{
    // Each load replaces the previous institution's entries; without this reset they would pile
    // up.
    g_defaultCount = 0;
    char section[32];
    // This one institution has separate credit and debit sections, loaded as lists 0 and 1. Any
    // other has a single section, whose entries get list 2 and match either kind.
    if (ifCode == kDefaultBrandSplitInstitution) {
        std::snprintf(section, sizeof section, "Credito-%05d", ifCode);
        if (!AddDefaultSection(section, 0)) return 0;
        std::snprintf(section, sizeof section, "Debito-%05d", ifCode);
        if (!AddDefaultSection(section, 1)) return 0;
    } else {
        std::snprintf(section, sizeof section, "%05d", ifCode);
        if (!AddDefaultSection(section, 2)) return 0;
    }
    return IsBrandTableEnabled();
}

int FindDefaultBrand(int flags, const char* name)
{
    const int kind = BrandListKind(flags);
    if (kind != 0 && kind != 1) return kBrandBadFlags;
    // A section without keys also ends up here, since only the number of entries is kept.
    if (g_defaultCount == 0) return kBrandNotLoaded;
    if (!name) return kBrandNoMatch;
    for (int32_t i = 0; i < g_defaultCount; ++i) {
        const DefaultBrandEntry& e = g_defaults[i];
        // Entries of list 2 match both kinds, and the first match in file order wins. The length
        // test refuses names that strncmp would compare only in part.
        if ((e.list == kind || e.list == 2) && std::strncmp(e.name, name, sizeof e.name) == 0 &&
            std::strlen(name) < sizeof e.name)
            return e.code;
    }
    return kBrandNoMatch;
}

int SetDefaultBrand(int ifCode, int flags, const char* name, int code)
{
    char section[32];
    if (ifCode == kDefaultBrandSplitInstitution) {
        const bool creditOnly = BrandListKind(flags) == 0;
        std::snprintf(section, sizeof section, creditOnly ? "Credito-%05d" : "Debito-%05d", ifCode);
    } else {
        std::snprintf(section, sizeof section, "%05d", ifCode);
    }
    // Only the file changes. FindDefaultBrand sees the new code after the next
    // LoadDefaultBrandTable.
    return WriteIniInt(section, name, code, DefaultBrandPath());
}

int LoadBrandTables(int flags, int ifCode)
{
    // The defaults are loaded first, and any result other than 1 stops before the bank list is
    // touched.
    if (LoadDefaultBrandTable(ifCode) != 1) return kBrandDisabled;
    return LoadBrandTable(flags);
}

void ResetBankBrandTableForTest()
{
    FreeList(&g_lists[0]);
    FreeList(&g_lists[1]);
    g_defaultCount = 0;
}
