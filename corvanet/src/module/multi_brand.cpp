// multi_brand.cpp - the directed-brand list of the layout-L0502 module (see the header).
#include "multi_brand.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "corvanet_module.h"
#include "module_config.h"
#include "nv_inifile.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "server_core.h"
#include "trace_routing.h"

namespace {

// Decides whether an issuer may be used, from the brands a company's ini file directs to this
// module. A load turns the file's values into slots inside the company's table entry, and the
// issuer test later maps an issuer code to a brand number and looks for a slot of that brand and
// kind. The entry is the only state the two sides share, so the load has to run before the test is
// asked. The build's traits choose between this list and the plain issuer test of the other
// layout.
const char kTraceId[] = "corvanet/multibandeira";
const char kFileName[] = "multibandeira.ini";
const char kSection[] = "Bandeiras";
constexpr size_t kPathMax = 300;

// The module build's choice (the directed-brand list belongs to layout L0502).
bool UsesDirectedBrands()
{
    // Without traits the answer is false, which matches the layout-L0503 fallback in
    // parameter_tables.cpp.
    return Module().traits && Module().traits->directedBrands;
}

struct IssuerBrand {
    int issuer;
    int brand;
};
// Several issuers can share a brand (25, 34 and 39 all give 17), but an issuer is listed once,
// since the lookup stops at the first match. No brand here is 0, because 0 means "not listed".
const IssuerBrand kIssuerBrands[] = {
    {3, 2},   {10, 2},  {13, 2},  {14, 2},  {15, 2},  {88, 2},  {89, 2},  {6, 6},   {7, 7},   {8, 7},
    {9, 7},   {19, 15}, {51, 15}, {52, 15}, {53, 15}, {54, 15}, {21, 10}, {55, 10}, {22, 41}, {23, 37},
    {24, 39}, {25, 17}, {34, 17}, {39, 17}, {26, 44}, {28, 20}, {29, 24}, {30, 12}, {45, 12}, {31, 9},
    {32, 33}, {33, 54}, {35, 1},  {36, 1},  {57, 1},  {37, 5},  {38, 5},  {40, 56}, {41, 57}, {43, 51},
    {44, 50}, {46, 52}, {47, 53}, {48, 31}, {49, 55}, {50, 22}, {56, 61},
};

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The record's character at pos is '1' (a record shorter than pos has none).
bool MarkAt(const char* record, size_t pos)
{
    // The bounded length check comes first so that a short record is not read past its zero.
    return strnlen(record, pos + 1) > pos && record[pos] == '1';
}

bool IsDebitKind(char kind)
{
    return kind == '2' || kind == '3' || kind == '4';
}

bool IsCreditKind(char kind)
{
    return kind == '1' || kind == '5';
}

// "7" and "07" both give 7. An empty or non-numeric field gives -1, which no listed brand equals,
// so such a slot takes up room but never matches.
int BrandNumberOf(const DirectedBrandSlot& slot)
{
    int n = 0;
    for (size_t i = 0; i < 2 && slot.brand[i]; ++i) {
        if (!IsDigit(slot.brand[i])) return -1;
        n = n * 10 + (slot.brand[i] - '0');
    }
    return slot.brand[0] ? n : -1;
}

// The company's file, else the general one; null when neither exists.
const char* MultiBrandFile(char* buffer, size_t size, const char* companyCode)
{
    const char* path = CompanyOrGlobalFile(buffer, size, companyCode, kFileName, nullptr);
    return path && NV_PathExists(path) ? path : nullptr;
}

}  // namespace

int ParseMultiBrandValue(const char* value, DirectedBrandSlot* slot)
{
    if (!value || !slot) return 0;
    const char* last = std::strrchr(value, ';');
    // The slot is written only after this test, so a refused value leaves it untouched. Example:
    // "06;x;3;5" is accepted with brand "06" and kind '3'.
    if (!last || last[1] != '5') return 0;
    std::memset(slot, 0, sizeof *slot);
    const char* first = std::strchr(value, ';');
    const size_t brandLength = size_t(first - value) < 2 ? size_t(first - value) : 2;
    std::memcpy(slot->brand, value, brandLength);
    const char* second = std::strchr(first + 1, ';');
    // With a single ';' there is no third field; the zero kind is neither debit nor credit, so the
    // slot matches nothing.
    slot->kind = second ? second[1] : '\0';
    return 1;
}

void CarregaMultiBandeira(const char* companyCode, CompanyTableEntry& entry)
{
    DirectedBrandList& list = entry.directedBrands;
    list.enabled = 0;
    char pathBuf[kPathMax];
    const char* path = MultiBrandFile(pathBuf, sizeof pathBuf, companyCode);
    if (!path) return;
    // The file's existence switches the list on, not its content: a file without accepted entries
    // refuses all issuers, while a missing file lets nearly all pass.
    list.enabled = 1;
    auto* keys = static_cast<char*>(NV_MemMallocZero(kMultiBrandTextMax));
    auto* value = static_cast<char*>(NV_MemMallocZero(kMultiBrandTextMax));
    std::memset(list.slots, 0, sizeof list.slots);
    int32_t count = 0;
    if (keys && value) {
        NV_InifileGetString(kSection, nullptr, "", keys, kMultiBrandTextMax, path);
        // The key names lie one after another, each with its own zero, and an empty name ends the
        // list.
        for (const char* key = keys; *key && key < keys + kMultiBrandTextMax; key += std::strlen(key) + 1) {
            if (count >= kDirectedBrandMax) break;
            value[0] = '\0';
            NV_InifileGetString(kSection, key, "", value, kMultiBrandTextMax, path);
            // The count moves only on an accepted value, so the next key reuses the slot of a
            // refused one and the kept slots have no gaps.
            if (ParseMultiBrandValue(value, &list.slots[count])) ++count;
        }
    }
    NV_MemFree(keys);
    NV_MemFree(value);
    list.count = count;
    if (count == 0) {
        char text[80];
        std::snprintf(text, sizeof text, "Empresa %.8s sem bandeira direcionada", companyCode ? companyCode : "");
        WriteAuditText('\0', text, kTraceId, "CarregaMultiBandeira", __FILE__, __LINE__);
        WriteFrontEndMessage(kTraceId, "CarregaMultiBandeira", __FILE__, __LINE__, text);
    }
}

int IssuerBrandNumber(int issuerCode)
{
    for (const IssuerBrand& m : kIssuerBrands)
        if (m.issuer == issuerCode) return m.brand;
    return 0;
}

int IsBrandDirected(const CompanyTableEntry& entry, const char* issuerRecord)
{
    if (!issuerRecord || !issuerRecord[0]) return 0;
    const DirectedBrandList& list = entry.directedBrands;
    if (!list.enabled)
        return (std::strncmp(issuerRecord, "35", 2) == 0 || std::strncmp(issuerRecord, "36", 2) == 0) ? 0 : 1;
    // One mark is enough, and debit wins: an issuer that also offers credit needs a debit slot
    // here. Positions 39 and 42, which OffersDebit also accepts, do not count.
    const bool debit = MarkAt(issuerRecord, 40) || MarkAt(issuerRecord, 41) || MarkAt(issuerRecord, 44);
    if (!IsDigit(issuerRecord[0]) || !IsDigit(issuerRecord[1])) return 0;
    const int brand = IssuerBrandNumber((issuerRecord[0] - '0') * 10 + (issuerRecord[1] - '0'));
    if (brand == 0) return 0;  // an issuer of no known brand is never directed
    const int32_t count = list.count < kDirectedBrandMax ? list.count : kDirectedBrandMax;
    for (int32_t i = 0; i < count; ++i) {
        const DirectedBrandSlot& slot = list.slots[i];
        // For issuer "06" with a '1' at position 40, a slot "6" of kind '1' is skipped and one of
        // kind '2' lets it pass.
        if (debit ? !IsDebitKind(slot.kind) : !IsCreditKind(slot.kind)) continue;
        if (BrandNumberOf(slot) == brand) return 1;
    }
    return 0;
}

int IsIssuerUsable(const CompanyTableEntry& entry, const char* issuerRecord)
{
    if (UsesDirectedBrands()) return IsBrandDirected(entry, issuerRecord);
    return IsIssuerEnabled(entry, issuerRecord);
}

// Must run before the card ranges are registered, because BuildEstablishmentBinRanges filters them
// through IsIssuerUsable. Only the field of the running layout is updated.
void LoadCompanyBrandChoice(const char* companyCode, CompanyTableEntry& entry)
{
    if (UsesDirectedBrands()) CarregaMultiBandeira(companyCode, entry);
    else entry.multiBrandFile = HasMultiBrandFile(companyCode);
}

void RefreshBrandsForRangeReport(const char* companyCode, CompanyTableEntry& entry)
{
    if (UsesDirectedBrands()) CarregaMultiBandeira(companyCode, entry);
}
