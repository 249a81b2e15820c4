// chip_card_marks.cpp - card-data tags of the chip data marked for the audit copy (see
// chip_card_marks.h).
#include "chip_card_marks.h"

#include "interpdv.h"
#include "tlv_walker.h"

namespace {

bool MarkCardDataTag(const TlvMatch& element, uint32_t tag, bool descends, void* messageStart)
{
    if (!descends && IsCardDataTag(tag) && element.valueLength > 0)
        MarkHostMessageField(messageStart, element.value, int(element.valueLength));
    return true;
}

}  // namespace

void MarkChipCardDataTags(const void* messageStart, const void* data, size_t length, int hex)
{
    if (!messageStart || !data || length == 0) return;
    WalkTlv(data, length, hex, MarkCardDataTag, const_cast<void*>(messageStart));
}
