// Fuzz target: the values of the multi-brand file's [Bandeiras] section as the entry parser and
// the issuer test see them.
//
// Input layout: the input is split at newline bytes into values (NUL bytes end a value early, as
// the ini layer hands them over). Each value is parsed; a slot taken into the directed-brand list
// (at most kDirectedBrandMax) must hold a brand of at most 2 characters. Then every issuer code
// from "00" to "99", without and with a debit mark, is tested against the list: the answer is 0
// or 1, and an issuer that passes has a brand number the list directs in the issuer's kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "company_entry.h"
#include "multi_brand.h"
#include "nv_fuzz_check.h"

namespace {

// The list directs the brand number in one of the kinds.
bool Directs(const DirectedBrandList& list, int brand, bool debit)
{
    for (int32_t i = 0; i < list.count; ++i) {
        const DirectedBrandSlot& s = list.slots[i];
        const bool debitKind = s.kind == '2' || s.kind == '3' || s.kind == '4';
        const bool creditKind = s.kind == '1' || s.kind == '5';
        if (debit ? !debitKind : !creditKind) continue;
        if (s.brand[0] && std::atoi(s.brand) == brand) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CompanyTableEntry entry;
    std::memset(&entry, 0, sizeof entry);
    DirectedBrandList& list = entry.directedBrands;
    list.enabled = 1;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t from = 0;
    while (from <= input.size() && list.count < kDirectedBrandMax) {
        size_t end = input.find('\n', from);
        if (end == std::string::npos) end = input.size();
        const std::string value = input.substr(from, end - from);
        DirectedBrandSlot slot;
        std::memset(&slot, 0x7F, sizeof slot);
        const int counts = ParseMultiBrandValue(value.c_str(), &slot);
        Require(counts == 0 || counts == 1);
        if (counts) {
            Require(strnlen(slot.brand, sizeof slot.brand) < sizeof slot.brand);
            list.slots[list.count++] = slot;
        }
        from = end + 1;
    }
    std::string issuer(kIssuerRecordWidth, '0');
    for (int code = 0; code < 100; ++code) {
        issuer[0] = char('0' + code / 10);
        issuer[1] = char('0' + code % 10);
        for (bool debit : {false, true}) {
            issuer[40] = debit ? '1' : '0';
            const int passes = IsBrandDirected(entry, issuer.c_str());
            Require(passes == 0 || passes == 1);
            if (passes) Require(Directs(list, IssuerBrandNumber(code), debit));
        }
    }
    return 0;
}
