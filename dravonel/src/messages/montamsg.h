// montamsg.h - the bank module's host message engine: monta_msg_host builds a request from its
// template (host_templates.h) and the request in hand, monta_msg_confirmacao the confirmation of
// a logged transaction, and monta_campo validates and formats one field for every builder.
//
// The build state is Bank().build (context.h): message start, output cursor, length,
// bitmap, secondary-bitmap switch, the template's processing code and the places of fields 7,
// 11, 12, 13 and 64. Every message buffer of the module holds kBankHostBufferSize bytes; a
// field that would pass it is refused with 6 ("TAMANHO ERRADO") before a byte is written.
//
// Card data: the builders mark the card number, track, PIN block and security code spans
// (MarkHostMessageField) so that the audit copy masks them (in the chip data of bit 55 the values
// of the card-number and track tags); the consistency dumps of bits 2, 35, 45, 52, 55 and 122
// show "**" for each byte.
//
// Thread-safety: module-wide state, under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kIsoOk = 0;
inline constexpr uint16_t kIsoNoTemplate = 2;
inline constexpr uint16_t kIsoUndefinedField = 3;
inline constexpr uint16_t kIsoDataInconsistent = 5;
inline constexpr uint16_t kIsoWrongSize = 6;
inline constexpr uint16_t kIsoNoConfirmationTemplate = 9;
inline constexpr uint16_t kIsoBadTrack = 26;
inline constexpr uint16_t kIsoUndefinedDataKind = 0xFC18;  // -1000

// Builds the request of the template found by code (byMti 0: code[0]; else the MTI of its first
// 4 characters) into out (kBankHostBufferSize bytes). 0, or the error number.
uint16_t monta_msg_host(uint16_t byMti, const char* code, uint8_t* out);
struct IsoRequestDefinition;
// Steps 3 to 6 of monta_msg_host for a template already chosen (code names it in the failure
// trace): MTI, bitmap room, the entries in order, the bitmap.
uint16_t build_request_from_template(const IsoRequestDefinition& def, const char* code, uint8_t* out);
// The confirmation of the transaction of originalCode (its processing code originalPc) into out;
// the hidden spans of the audit copy start afresh with it.
uint16_t monta_msg_confirmacao(uint8_t originalCode, uint8_t* out, const char* originalPc);
// The confirmation MTI: 240 with "000002" "9820", 240 otherwise "9202", 112 "9002", 73 "9202",
// others "0202".
const char* confirmation_mti(uint8_t originalCode, const char* originalPc);

// Validates value (n bytes) by the data kind of definition index and appends the field.
uint16_t monta_campo(const char* value, uint16_t n, uint16_t index);

// The builders' tools.
void iso_set_bit(int bit);
void iso_clear_bit(int bit);
bool iso_bit_is_set(int bit);
// The builder leaves its field out: clears the bit of definition index.
uint16_t iso_omit_field(uint16_t index);
// Length of the message built so far.
uint16_t host_message_length();
// Registers the span of a card number of n characters written at the cursor: from 10 characters
// after the cursor, n - 12 long when n > 11, else n - 8; nothing when not positive.
void mark_card_number_span(size_t n);
// Registers length characters from offset characters after the cursor.
void mark_span_at_cursor(size_t offset, size_t length);
// Bits whose values are card data, PIN block, security code or chip data.
bool iso_bit_is_sensitive(int bit);

// Writes n '0' characters (room kept for a value filled in later, such as the secondary bitmap);
// 6 when the message has no room. secondary sets the secondary-bitmap switch.
uint16_t iso_reserve(size_t n, bool secondary);
// The card number that the last track field carried (up to '=', at most 21 characters).
const char* montamsg_track_card_number();
