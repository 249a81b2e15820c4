// field_builders.h - the contract of the host-message field builders and the builders that the
// layout-L0503 request and confirmation tables name.
//
// A field builder produces the value of one bit of the host request being built by
// monta_msg_host / monta_msg_confirmacao (montamsg.h):
//
//   uint16_t builder(const char* value, int fieldIndex)
//
//   value       the next zero-terminated field of the terminal's request for a table slot with
//               a value flag other than 1 (never null then: an exhausted request gives ""),
//               null for a slot with value flag 1
//   fieldIndex  the index of the bit's entry in the field-definition table
//
// The builder computes its text and appends it with FormatField(text, length, fieldIndex),
// whose result it returns. A builder that leaves its bit out calls OmitHostField(fieldIndex) and
// returns 0. Any other result refuses the message; the result reaches the caller unchanged and
// becomes the terminal's reply text through the error-kind table. The builder must write
// exactly one field for its bit or omit it: a bit left set without a field, or a field written
// for a cleared bit, stops the build (montamsg.h).
//
// FormatField checks every value against the field's data type and maximum length (refusals
// kIsoDataInconsistent and kIsoWrongSize), and it records the card-data bits (2, 34, 35, 36, 45, 52)
// in the host message's sensitive-field list itself, so that the audit copy masks them; a
// builder needs no MarkHostMessageField of its own for those bits.
//
// Builders whose field is filled in after the build (the NSU, time and date that the
// transaction-log insertion writes) call KeepHostFieldPosition(bit) before writing their zeros.
//
// Thread-safety: builders run inside a build, under the module mutex, and may read and write the
// module's transaction state freely.
#pragma once

#include <cstdint>

typedef uint16_t (*IsoFieldBuilderFn)(const char* value, int fieldIndex);

// Results of the builders and the formatters (besides 0, field written or left out).
enum : uint16_t {
    kIsoBuildOk = 0,
    kIsoUndefinedTransaction = 2,   // "TRN INDEFINIDA": no request definition for the key
    kIsoUndefinedField = 3,         // "CAMPO INDEFINIDO": no field definition, bad data type
    kIsoNoNetworkId = 4,            // "Erro ObtemNii": no NII for the message's header
    kIsoDataInconsistent = 5,       // "DADOS INCONSISTENTES": a character outside the data type
    kIsoWrongSize = 6,              // "TAMANHO ERRADO": longer than the field or the buffer
    kIsoUndefinedConfirmation = 9,  // "CONFIRMACAO INDEFINIDA"
    // Refusals of the builders.
    kIsoRefuseInvalidData = 10,     // installments, keyed expiry month, missing chip data
    kIsoRefusePinRequired = 11,
    kIsoRefuseNoMerchant = 12,
    kIsoRefuseExpiredCard = 16,
    kIsoRefuseCipherConfig = 22,    // "Erro Criptograf."
    kIsoRefuseRate = 30,
    kIsoRefuseInvalidExpiry = 35,
    kIsoRefuseTrackMissing = 37,
    kIsoRefuseNoTrackAllowed = 38,
    kIsoRefuseOriginalUndone = 224,
    // A builder of the tables whose code is not part of the module yet: the message is refused
    // (the error-kind table answers "ERRO", "FF"), nothing is sent.
    kIsoBuilderNotBuilt = 99,
};

// The builders named by the layout-L0503 tables, as (bit, variant) pairs; an empty variant for a
// bit with one builder. The bit-1 builder belongs to the request builder itself (BuildBit1,
// montamsg.h). Entry 33's bit-38 slot reuses BuildBit11d (the stored NSU), so there is no
// BuildBit38b. Entry 32's bit 61 is BuildBit61d (the service's code its complement keeps), not
// the record code 61a reads.
#define CORVANET_L0503_FIELD_BUILDERS(X)                                                               \
    X(2, a) X(2, b) X(3, a) X(3, b) X(3, c) X(3, d) X(3, e) X(3, f) X(4, a) X(4, b) X(4, c) X(4, d)     \
    X(4, e) X(4, f) X(7, a) X(7, b) X(11, a) X(11, b) X(11, c) X(11, d) X(11, e) X(12, a) X(12, b)      \
    X(12, c) X(12, d) X(13, a) X(13, b) X(13, c) X(13, d) X(14, a) X(14, b) X(14, c) X(14, d)           \
    X(14, e) X(14, f) X(14, g) X(14, h) X(15, a) X(15, b) X(15, c) X(22, a) X(22, b) X(22, c)          \
    X(22, d) X(22, e) X(22, f) X(22, g) X(22, h) X(23, a) X(23, b) X(32, a) X(32, b) X(32, c)          \
    X(32, d) X(32, e) X(35, a) X(35, b) X(35, c) X(35, d) X(35, e) X(38, a) X(39, a) X(39, b)          \
    X(39, c) X(39, d) X(39, e) X(39, f) X(41, a) X(41, b) X(41, c) X(41, d) X(42, a) X(42, b)          \
    X(42, c) X(42, d) X(42, e) X(42, f) X(42, g) X(45, ) X(47, a) X(47, b) X(47, c) X(47, d)          \
    X(47, e) X(47, f) X(47, g) X(47, h) X(48, a) X(48, b) X(48, c) X(48, d) X(48, e) X(48, f)          \
    X(48, g) X(48, h) X(48, i) X(48, j) X(48, k) X(48, l) X(48, m) X(48, n) X(48, o) X(48, p)          \
    X(49, a) X(49, b) X(49, c) X(52, a) X(52, b) X(52, c) X(52, d) X(54, a) X(54, b) X(54, c)          \
    X(55, a) X(55, b) X(55, c) X(60, a) X(60, b) X(61, a) X(61, b) X(61, c) X(61, d) X(62, a)          \
    X(62, b) X(62, c) X(62, d) X(63, a) X(63, b) X(67, a) X(67, b) X(67, c) X(70, a) X(70, b)          \
    X(90, a) X(90, b) X(90, c) X(90, d) X(90, e) X(123, ) X(124, a) X(124, b) X(124, c) X(124, d)     \
    X(124, e) X(125, ) X(127, a) X(127, b) X(127, c) X(127, d)

#define CORVANET_DECLARE_FIELD_BUILDER(bit, variant) uint16_t BuildBit##bit##variant(const char* value, int fieldIndex);
CORVANET_L0503_FIELD_BUILDERS(CORVANET_DECLARE_FIELD_BUILDER)
#undef CORVANET_DECLARE_FIELD_BUILDER

// The builders that only the layout-L0502 tables name (field_builders_l0502.cpp).
// Bit 23: the PAN sequence number with tag 5F34 of the chip data in its first two characters
// (the tag leaves the chip data); "00" without the tag is left out.
uint16_t BuildBit23PanSequence(const char* value, int fieldIndex);
// Bit 55: the chip data without the tags 5F24, 9F33, 9F0B (and 8F under TraceTagEmv) that the
// issuer's AID entry does not list; MontaDadosChipOff for the advice of an offline chip sale
// (refusal 10 without chip data; tag 9F0B's value is kept with the transaction).
uint16_t MontaDadosChip(const char* value, int fieldIndex);
uint16_t MontaDadosChipOff(const char* value, int fieldIndex);
// Bit 52: the PIN block, or refusal 11 without one when the issuer's PIN flag asks for a PIN and
// the card was not read by chip.
uint16_t BuildBit52PinBlock(const char* value, int fieldIndex);
// Bit 123: "L0502NV".
uint16_t BuildBit123LayoutTag(const char* value, int fieldIndex);
