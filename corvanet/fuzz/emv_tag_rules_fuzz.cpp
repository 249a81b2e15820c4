// Fuzz target: the EMV tag rules of the layout-L0502 requests and replies - chip data walked tag by
// tag (find and remove), AID tag lists (whole-tag compare, tags appended), the "R11" reply item
// built over such a list, and an answer's field 55 searched for tag 91.
//
// Input layout: three parts separated by NUL bytes: the chip data (at most 400 characters, as the
// transaction context holds it), the AID's tag list (at most 999 characters, as its 3 length
// digits allow) and the answer's field-55 text. Missing parts are empty.
// Checks: removing a tag leaves terminated chip data no longer than before, in which the tag is
// no more found, and a found object lies inside the data; a list that names a tag gets nothing
// appended; "R11" has the item length it declares and carries the list, with "9F0B" added only
// when the list does not name it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "aux_routines.h"
#include "company_entry.h"
#include "corvanet_module.h"
#include "emv_reply_items.h"
#include "emv_tag_rules.h"
#include "host_answer.h"
#include "host_answer_reply.h"
#include "module_traits.h"
#include "nv_fuzz_check.h"
#include "nv_memory.h"

namespace {

const char* const kTags[] = {"5F24", "9F33", "9F0B", "8F", "5F34", "9F26", "DF8101"};

CompanyTableEntry& Entry()
{
    static CompanyTableEntry* entry = [] {
        ResetModuleForTest(CorvanetL0502Traits());
        static CompanyTableEntry e;
        std::memset(&e, 0, sizeof e);
        e.tables.aids = static_cast<char*>(NV_MemMallocZero(kAidRecordWidth + 1));
        e.tables.aidCount = 1;
        return &e;
    }();
    return *entry;
}

void CheckChipData(const std::string& chip)
{
    for (const char* tag : kTags) {
        char data[401];
        std::snprintf(data, sizeof data, "%s", chip.c_str());
        const size_t before = std::strlen(data);
        EmvDataObject o;
        if (FindEmvDataObject(data, tag, &o)) {
            Require(o.start < o.valueStart && o.valueStart + o.valueLength == o.end && o.end <= before);
        }
        const int removed = RemoveEmvDataObjects(data, tag);
        const size_t after = strnlen(data, sizeof data);
        Require(after < sizeof data && after <= before);
        Require(removed == 0 ? after == before : after < before);
        if (removed > 0) Require(!FindEmvDataObject(data, tag, nullptr));
    }
}

void CheckList(const std::string& list)
{
    for (const char* tag : kTags) {
        const bool named = EmvTagListNames(list.data(), list.size(), tag);
        char text[1024];
        std::memcpy(text, list.data(), list.size());
        const size_t added = AppendEmvTagIfMissing(text, list.size(), sizeof text, tag);
        if (named) Require(added == 0);
        if (added) Require(added == std::strlen(tag) && text[list.size() + added] == '\0');
    }

    // The issuer's AID entry with the list at 174 and "R11" built over it.
    CompanyTableEntry& e = Entry();
    std::memset(e.tables.aids, '0', kAidRecordWidth);
    char digits[4];
    std::snprintf(digits, sizeof digits, "%03zu", list.size());
    std::memcpy(e.tables.aids, "01", 2);
    std::memcpy(e.tables.aids + 174, digits, 3);
    std::memcpy(e.tables.aids + 177, list.data(), list.size());
    std::string issuer(kIssuerRecordWidth, '0');
    issuer.replace(72, 2, "01");
    uint8_t out[4096];
    const size_t n = BuildR11Field(out, sizeof out, "9F2701", 6, "00", '0', &e, issuer.c_str());
    Require(n >= 4 + 19);
    Require(LoadLe16(out + 2) == n - 4);
    if (n > 4 + 19) {
        const char* sent = reinterpret_cast<const char*>(out) + 4 + 19;
        const size_t length = size_t(AtoiN(sent, 3));
        Require(length == n - 4 - 19 - 3);
        Require(length == list.size() || length == list.size() + 4);
        if (EmvTagListNames(list.data(), list.size(), "9F0B")) Require(length == list.size());
    }
}

void CheckField55(const std::string& text)
{
    HostAnswerWork& w = HostAnswer();
    const size_t n = text.size() < sizeof w.received ? text.size() : sizeof w.received;
    std::memcpy(w.received, text.data(), n);
    w.fields[55] = {n ? reinterpret_cast<const char*>(w.received) : nullptr, uint16_t(n)};
    (void)ResponseHasTag91();
    w.fields[55] = {nullptr, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string parts[3];
    int part = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && part < 2) {
            ++part;
            continue;
        }
        parts[part].push_back(char(data[i] ? data[i] : ' '));
    }
    if (parts[0].size() > 400) parts[0].resize(400);
    if (parts[1].size() > 999) parts[1].resize(999);
    CheckChipData(parts[0]);
    CheckList(parts[1]);
    CheckField55(parts[2]);
    return 0;
}
