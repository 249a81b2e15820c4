// field_builders_l0502.cpp - the field builders that only the layout-L0502 request tables name:
// the PAN sequence number of bit 23 from the chip data, the chip data of bit 55 without the tags
// the AID does not list, the issuer's PIN flag for bit 52 and the layout tag of bit 123.
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "card_protection.h"
#include "emv_reply_items.h"
#include "emv_tag_rules.h"
#include "field_builder_util.h"
#include "module_config.h"
#include "request_field_rules.h"

using namespace fb;

namespace {

const char kAuditId[] = "corvanet/montamsg";
const char kLayoutTag[] = "L0502NV";

// The tag list of the current issuer's AID entry (empty without one).
struct AidTagList {
    const char* text = "";
    size_t length = 0;
    bool Names(const char* tag) const { return EmvTagListNames(text, length, tag); }
};

AidTagList CurrentAidTagList()
{
    AidTagList list;
    const char* second = nullptr;
    size_t secondLength = 0;
    AidTexts(FindAidEntry(CurrentEstablishment(), BuilderIssuer(), nullptr), &list.text, &list.length, &second,
             &secondLength);
    return list;
}

bool TraceTagEmvOn()
{
    const CompanyTableEntry* e = CurrentEstablishment();
    return e && e->acquirerConfig && e->acquirerConfig->traceTagEmv == 1;
}

// The tag leaves the chip data unless the list names it.
void StripUnlisted(char* chip, const AidTagList& list, const char* tag)
{
    if (!list.Names(tag)) RemoveEmvDataObjects(chip, tag);
}

// Steps shared by both chip-data builders once their conditions hold: the cryptogram kept, the
// unlisted tags stripped (9F0B by the caller when keep9F0B), 8F traced and stripped under
// TraceTagEmv, the rest written.
uint16_t ChipDataWithoutUnlistedTags(bool keep9F0B, const char* function, int fieldIndex)
{
    TransactionContext& ctx = Ctx();
    ExtractEmvTags(ctx.ChipData, MutableKeptBuilderValues().cryptogram, sizeof KeptBuilderValues().cryptogram, 0x9F26);
    const AidTagList list = CurrentAidTagList();
    StripUnlisted(ctx.ChipData, list, "5F24");
    StripUnlisted(ctx.ChipData, list, "9F33");
    EmvDataObject object;
    if (keep9F0B && FindEmvDataObject(ctx.ChipData, "9F0B", &object)) {
        const size_t n = object.valueLength < sizeof ctx.CardholderNameExtended - 1
                             ? object.valueLength
                             : sizeof ctx.CardholderNameExtended - 1;
        std::memcpy(ctx.CardholderNameExtended, ctx.ChipData + object.valueStart, n);
        ctx.CardholderNameExtended[n] = '\0';
    }
    StripUnlisted(ctx.ChipData, list, "9F0B");
    if (TraceTagEmvOn() && FindEmvDataObject(ctx.ChipData, "8F", &object)) {
        char text[sizeof ctx.ChipData + 16];
        std::snprintf(text, sizeof text, "[DumpEmv] 8F: %.*s", int(object.valueLength), ctx.ChipData + object.valueStart);
        WriteAuditText('\0', text, kAuditId, function, __FILE__, __LINE__);
        StripUnlisted(ctx.ChipData, list, "8F");
    }
    return FormatField(ctx.ChipData, Len(ctx.ChipData), fieldIndex);
}

}  // namespace

uint16_t BuildBit23PanSequence(const char*, int fieldIndex)
{
    TransactionContext& ctx = Ctx();
    if (!ChipRead() || !Has(ctx.ChipSequenceNumber)) return Omit(fieldIndex);
    const uint8_t* mode = LOG_FIELD(entryMode).at;
    if (std::memcmp(mode, "801", 3) == 0 || std::memcmp(mode, "791", 3) == 0) return Omit(fieldIndex);
    char value[4] = {};
    std::memcpy(value, ctx.ChipSequenceNumber, strnlen(ctx.ChipSequenceNumber, 3));
    EmvDataObject tag;
    if (FindEmvDataObject(ctx.ChipData, "5F34", &tag) && tag.valueLength >= 2) {
        // A one-character stored value grows to the two characters of the tag. The transaction
        // keeps the new value: the tag leaves the chip data, so a later build of the same
        // transaction finds only the stored value.
        value[0] = ctx.ChipData[tag.valueStart];
        value[1] = ctx.ChipData[tag.valueStart + 1];
        std::memcpy(ctx.ChipSequenceNumber, value, sizeof value);
        RemoveEmvDataObjects(ctx.ChipData, "5F34");
    } else if (std::strcmp(value, "00") == 0) {
        return Omit(fieldIndex);
    }
    const uint16_t r = Put(value, fieldIndex);
    if (r == kIsoBuildOk) SetField(COMPLEMENT_FIELD(cardSequence), value);
    return r;
}

uint16_t MontaDadosChip(const char*, int fieldIndex)
{
    if (IsKeyedEntry() || !ChipRead() || !Has(Ctx().ChipData)) return Omit(fieldIndex);
    return ChipDataWithoutUnlistedTags(false, "MontaDadosChip", fieldIndex);
}

uint16_t MontaDadosChipOff(const char*, int fieldIndex)
{
    if (!Has(Ctx().ChipData)) return kIsoRefuseInvalidData;
    return ChipDataWithoutUnlistedTags(true, "MontaDadosChipOff", fieldIndex);
}

uint16_t BuildBit52PinBlock(const char* value, int fieldIndex)
{
    if (HasPinBlock()) return BuildBit52d(value, fieldIndex);
    if (IssuerRequiresPin() && !ChipRead()) return kIsoRefusePinRequired;
    return Omit(fieldIndex);
}

uint16_t BuildBit123LayoutTag(const char*, int fieldIndex)
{
    return Put(kLayoutTag, fieldIndex);
}
