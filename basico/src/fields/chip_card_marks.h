// chip_card_marks.h - the card data inside the chip data of a host message being built: the values
// of the card-number and track tags (IsCardDataTag, tlv_walker.h) are recorded in the message's
// sensitive-field list (MarkHostMessageField, interpdv.h), so that the audit and trace copies of
// the message mask them and keep the rest of the chip's data readable.
//
// Thread-safety: as MarkHostMessageField (the module-wide list of the message in hand).
#pragma once

#include <cstddef>

// Walks the chip data written at data (length bytes, or characters of hexadecimal text when hex
// is not 0) inside the message that begins at messageStart and marks the value of every
// card-data tag, within templates too.
void MarkChipCardDataTags(const void* messageStart, const void* data, size_t length, int hex);
