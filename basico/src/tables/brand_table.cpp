// brand_table.cpp - the card-brand table read from bandeiras.ini (see brand_table.h).
#include "brand_table.h"
#include "brand_table_internal.h"

#include <algorithm>
#include <cstring>

#include "base_directory.h"
#include "nv_file.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_result.h"
#include "nv_string.h"
#include "run_once.h"

namespace {

const char kGeneralSection[] = "Geral";
const char kEnableKey[] = "HabilitaBandeira";
const char kCreditSection[] = "Credito";
const char kDebitSection[] = "Debito";
const char kNameSection[] = "NomeBandeira";

// Two sides of at most 10 characters plus the dash between them.
const size_t kKeyMax = 21;        // characters of a range key
const size_t kBoundTextMax = 10;  // characters of each side of the key, as written
const size_t kCodeDigits = 5;

// The list owns entries, a block from NV_MemMalloc, or null with count 0 when no range was kept.
struct BrandList {
    BrandRange* entries;
    size_t count;
};

struct BrandTable {
    int32_t once;          // run-once flag of the load
    BrandList lists[2];    // credit, debit
    char file[NV_FILE_PATH_MAX + 1];  // empty: the built-in path
};

BrandTable g_table;

}  // namespace

const char* BrandTablePath()
{
    return g_table.file[0] ? g_table.file : ResolveBasePath(kBrandTablePath);
}

namespace {

const char* TablePath()
{
    return BrandTablePath();
}

// Resetting the pointer and count makes a repeated call harmless and leaves a list that lookups
// read as empty.
void FreeList(BrandList* list)
{
    if (list->entries) NV_MemFree(list->entries);
    list->entries = nullptr;
    list->count = 0;
}

void FreeLists()
{
    FreeList(&g_table.lists[0]);
    FreeList(&g_table.lists[1]);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Copies one side of a range key without its surrounding blanks. False when it is longer than
// the rules allow or holds anything but digits and '?'.
bool TakeBound(const char* text, size_t length, char* out)
{
    // This limit counts the blanks, the later one only what is left after trimming: nine digits
    // with one blank pass, with two they are refused. The second check also keeps the copy and its
    // terminator inside out, which holds kBrandDigits + 1 bytes.
    if (length > kBoundTextMax) return false;
    while (length > 0 && IsBlank(*text)) ++text, --length;
    while (length > 0 && IsBlank(text[length - 1])) --length;
    if (length > kBrandDigits) return false;
    for (size_t i = 0; i < length; ++i)
        if (!(text[i] >= '0' && text[i] <= '9') && text[i] != '?') return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

}  // namespace

// Builds a nine-digit number from the left, using fill for each '?' and each missing position.
// "45" gives 450000000 with fill '0' and 459999999 with fill '9'. The largest result, 999999999,
// fits in 32 bits. Text must hold only digits and '?', which TakeBound has checked for the parser.
uint32_t BrandBoundValue(const char* text, char fill)
{
    uint32_t value = 0;
    size_t n = std::strlen(text);
    for (size_t i = 0; i < kBrandDigits; ++i) {
        char c = i < n ? text[i] : fill;
        if (c == '?') c = fill;
        value = value * 10 + uint32_t(c - '0');
    }
    return value;
}

namespace {

uint32_t BoundValue(const char* text, char fill)
{
    return BrandBoundValue(text, fill);
}

// Parses one "key=value" item into *entry. False when the item breaks a rule.
bool ParseItem(const char* item, const char* path, BrandRange* entry)
{
    const char* equals = std::strchr(item, '=');
    if (!equals) return false;
    const size_t keyLength = size_t(equals - item);
    if (keyLength == 0 || keyLength > kKeyMax) return false;

    const char* value = equals + 1;
    if (std::strlen(value) != kCodeDigits) return false;
    int32_t code = 0;
    for (size_t i = 0; i < kCodeDigits; ++i) {
        if (value[i] < '0' || value[i] > '9') return false;
        code = code * 10 + (value[i] - '0');
    }

    // The search stops at the end of the key, so a dash in the value is not taken for the
    // separator. A second dash in the key lands in the end side, where TakeBound refuses it.
    const char* dash = static_cast<const char*>(std::memchr(item, '-', keyLength));
    const size_t startLength = dash ? size_t(dash - item) : keyLength;
    char start[kBrandDigits + 1], end[kBrandDigits + 1];
    if (!TakeBound(item, startLength, start)) return false;
    if (dash) {
        if (!TakeBound(dash + 1, keyLength - startLength - 1, end)) return false;
    } else {
        end[0] = '\0';
    }
    if (!start[0] && !end[0]) return false;
    // The texts are copied before filling, so the two bounds still differ: "4-" becomes start "4"
    // and end "4", then 400000000 and 499999999.
    if (!start[0]) std::memcpy(start, end, sizeof start);
    if (!end[0]) std::memcpy(end, start, sizeof end);

    entry->code = code;
    entry->low = BoundValue(start, '0');
    entry->high = BoundValue(end, '9');
    if (entry->high < entry->low) return false;
    entry->width = entry->high - entry->low;

    // The name is looked up by the code as written, leading zeros included: "00042" is stored as
    // 42 but its name key is "00042". A missing name leaves an empty string and the range is still
    // kept.
    char codeText[kCodeDigits + 1];
    std::memcpy(codeText, value, kCodeDigits);
    codeText[kCodeDigits] = '\0';
    NV_InifileGetString(kNameSection, codeText, "", entry->name, sizeof entry->name, path);
    return true;
}

}  // namespace

bool BrandNarrowerFirst(const BrandRange& a, const BrandRange& b)
{
    const uint32_t wa = a.high - a.low, wb = b.high - b.low;
    if (wa != wb) return wa < wb;
    return a.low < b.low;
}

// Returns the first hit, so the narrowest range wins only because the list was sorted beforehand.
// With "4-4" and "45-45", number 451234567 fits both, but the second is 9999999 wide against
// 99999999 and stands first.
const BrandRange* BrandLookup(const BrandRange* entries, size_t count, uint32_t number)
{
    for (size_t i = 0; i < count; ++i)
        if (entries[i].low <= number && number <= entries[i].high) return &entries[i];
    return nullptr;
}

namespace {

bool NarrowerFirst(const BrandRange& a, const BrandRange& b)
{
    return BrandNarrowerFirst(a, b);
}

// Builds a list from the section's pairs. 0 (the list may be empty), or 12.
int BuildList(const char* section, const char* path, char* buffer, size_t size, BrandList* list)
{
    // Two zero bytes up front make the buffer read as an empty list if the call writes nothing.
    // The size must be at least 2.
    buffer[0] = buffer[1] = '\0';
    NV_InifileGetKeyValues(section, buffer, size, path);
    // The list ends with two zero bytes; a list cut short still ends inside the buffer.
    buffer[size - 2] = buffer[size - 1] = '\0';

    // The item count is an upper bound for the allocation; rejected items leave the tail unused,
    // to be trimmed after sorting.
    size_t items = 0;
    for (const char* p = buffer; *p; p += std::strlen(p) + 1) ++items;
    if (items == 0) return 0;

    BrandRange* entries = static_cast<BrandRange*>(NV_MemMalloc(items * sizeof(BrandRange)));
    if (!entries) return NV_ENOMEM;
    size_t kept = 0;
    for (const char* p = buffer; *p; p += std::strlen(p) + 1) {
        BrandRange entry = {};
        // The entry's kind comes from the address of the list being filled, so list must point
        // into g_table.
        entry.list = list == &g_table.lists[1] ? 1 : 0;
        if (ParseItem(p, path, &entry)) entries[kept++] = entry;
    }
    // A section with no valid pair counts as loaded but empty, not as a failure.
    if (kept == 0) {
        NV_MemFree(entries);
        return 0;
    }
    std::stable_sort(entries, entries + kept, NarrowerFirst);
    // Shrinking only saves memory; when it gives null, the larger block stays in use.
    if (kept < items) {
        void* smaller = NV_MemRealloc(entries, kept * sizeof(BrandRange));
        if (smaller) entries = static_cast<BrandRange*>(smaller);
    }
    list->entries = entries;
    list->count = kept;
    return 0;
}

int LoadLists(void*)
{
    // A switched-off table gives a non-zero result, which counts as not loaded, so a later call
    // reads the switch again.
    if (!IsBrandTableEnabled()) return 1;
    const char* path = TablePath();
    int64_t fileSize = 0;
    if (NV_PathGetSize(path, &fileSize) != NV_SUCCESS || fileSize <= 0) return NV_ENOENT;
    // The pairs of a section come out of the file, so the file's size plus two terminators bounds
    // them: a 100-byte file gets 102 bytes. The same buffer serves both sections in turn.
    const size_t size = size_t(fileSize) + 2;
    char* buffer = static_cast<char*>(NV_MemMalloc(size));
    if (!buffer) return NV_ENOMEM;

    // BuildList leaves its list untouched when it finds nothing and overwrites the pointer
    // otherwise, so both lists must be empty beforehand.
    FreeLists();
    int rc = BuildList(kCreditSection, path, buffer, size, &g_table.lists[0]);
    if (rc == 0) rc = BuildList(kDebitSection, path, buffer, size, &g_table.lists[1]);
    // If the debit list fails, the credit list is dropped too, so a failed load leaves neither
    // behind.
    if (rc != 0) FreeLists();
    NV_MemFree(buffer);
    return rc;
}

const BrandRange* Lookup(const BrandList& list, uint32_t number)
{
    return BrandLookup(list.entries, list.count, number);
}

}  // namespace

// Reads the ini file on each call, independently of whether the lists are loaded.
int IsBrandTableEnabled()
{
    char value[8];
    NV_InifileGetString(kGeneralSection, kEnableKey, "0", value, sizeof value, TablePath());
    return std::strcmp(value, "1") == 0 ? 1 : 0;
}

int InitBrandTableOnce()
{
    return RunOnce(&g_table.once, LoadLists, nullptr);
}

// The table is loaded before the card number is checked, so a loading failure is reported even for
// a null number. Only the first nine characters are examined, and a short prefix is enough: "4512"
// is looked up as 451200000.
int FindBrand(const char* cardNumber, BrandRange* out, int flags)
{
    int rc = InitBrandTableOnce();
    if (rc != 0) return rc;
    if (!cardNumber) return NV_EINVAL;
    uint32_t number = 0;
    bool ended = false;
    for (size_t i = 0; i < kBrandDigits; ++i) {
        // Once the terminator is seen, the string is not read again and the remaining positions
        // count as '0'.
        char c = ended ? '0' : cardNumber[i];
        if (c == '\0') {
            ended = true;
            c = '0';
        }
        if (c < '0' || c > '9') return NV_EINVAL;
        number = number * 10 + uint32_t(c - '0');
    }
    const BrandRange* found = nullptr;
    // The debit list is consulted only when credit gave nothing, so a credit range wins even over
    // a narrower debit one. With neither flag set the result is 2.
    if (flags & kBrandCredit) found = Lookup(g_table.lists[0], number);
    if (!found && (flags & kBrandDebit)) found = Lookup(g_table.lists[1], number);
    if (!found) return NV_ENOENT;
    if (out) *out = *found;
    return 0;
}

int FindBrandCode(const char* cardNumber, int flags)
{
    BrandRange entry;
    int rc = FindBrand(cardNumber, &entry, flags);
    // Codes lie between 0 and 99999, so a negative result cannot be mistaken for a code.
    return rc == 0 ? entry.code : -rc;
}

// Changes only the path: lists already loaded stay in use, while the switch is read from the new
// file at once.
int SetBrandTableFile(const char* path)
{
    if (!path || !*path) {
        g_table.file[0] = '\0';
        return 0;
    }
    if (std::strlen(path) >= sizeof g_table.file) return NV_ENAMETOOLONG;  // the setting stays
    NV_StrCopy(g_table.file, sizeof g_table.file, path);
    return 0;
}

void ResetBrandTableForTest()
{
    // The lists are emptied before the flag is released, so a caller that sees the flag reset also
    // sees the emptied lists.
    FreeLists();
    __atomic_store_n(&g_table.once, kRunOnceNotRun, __ATOMIC_RELEASE);
}
