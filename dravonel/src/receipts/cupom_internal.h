// cupom_internal.h - what the receipt units share among themselves: bounded reads of the
// record and answer fields, formatted lines, and the texts common to the sale receipts. Not for
// other units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aux_routines.h"

namespace receipts {

inline constexpr char kAcquirer[] = "VEVO DRAVOCREDITO";
inline constexpr char kClosingLine[] = "                               (Tarvo)";
inline constexpr char kFooter[] = "ESTE DEMONSTRATIVO NAO TEM VLR. FISCAL";

}  // namespace receipts

// Bit 62 of the answer in the answer's field table (Bank().answer.fieldPtr / fieldLen), whose
// slot 0 is bit 1.
inline constexpr size_t kReceiptAnswerBit62 = 62 - 1;

namespace receipts {

// The characters of a fixed-width field up to its first NUL (at most width) into out (terminated;
// out holds width + 1 bytes). A null field gives an empty text. Returns the length.
inline size_t FieldText(const void* field, size_t width, char* out)
{
    size_t n = field ? strnlen(static_cast<const char*>(field), width) : 0;
    if (n) std::memcpy(out, field, n);
    out[n] = '\0';
    return n;
}

// The characters of a block at [offset, offset + width), cut where the block ends or at a NUL.
inline size_t BlockText(const uint8_t* block, size_t length, size_t offset, size_t width, char* out)
{
    if (!block || offset >= length) {
        out[0] = '\0';
        return 0;
    }
    return FieldText(block + offset, width < length - offset ? width : length - offset, out);
}

// The decimal value of the leading digits of a field of at most width characters.
inline int FieldNumber(const void* field, size_t width)
{
    const char* p = static_cast<const char*>(field);
    int value = 0;
    for (size_t i = 0; i < width && p[i] >= '0' && p[i] <= '9'; ++i) value = value * 10 + (p[i] - '0');
    return value;
}

// FormatAmount of the first width characters of a field (empty gives "0,00").
inline void AmountText(const void* field, size_t width, char out[kFormatAmountOutSize])
{
    char digits[kFormatAmountMaxDigits + 1];
    FieldText(field, width < kFormatAmountMaxDigits ? width : kFormatAmountMaxDigits, digits);
    FormatAmount(digits, out, kFormatAmountOutSize);
}

// One formatted line through AddReceiptLine (the text up to its first NUL, so that a date made of
// NUL characters ends the line where it starts) or AddQueryReceiptLine.
void Line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void QueryLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void EmptyLine();
void QueryEmptyLine();

}  // namespace receipts
