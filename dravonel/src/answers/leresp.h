// leresp.h - every message the acquirer's host sends to the bank module enters here: the
// answer is split into its fields by the field-definition table (host_templates.h), its MTI
// selects an entry of the response table, the answer is matched to the exchange that waits for it
// in the time-out table and to that transaction's log records (Bank().answerLog), the field
// handlers of the entry store what the answer says, and the entry's final handler decides what it
// means (final_handlers.h; the 0810's belongs to the table load).
//
// Wire form (all ASCII, no header): MTI (4), bitmap as 16 hexadecimal characters (32 when bit 1
// is set), then the fields in bit order: fixed and date/time kinds at their maximum (binary ones
// as maximum / 8 x 2 hexadecimal characters), LLVAR and LLLVAR behind 2 or 3 decimal digits.
//
// The host is outside the system: an answer whose MTI and bitmap do not fit in the bytes
// received, whose bitmap is not hexadecimal, whose length digits are not decimal or whose fields
// run past its end is dumped as "TAMANHO ERRADO" and dropped; a field without a definition or a
// count above the bit's maximum as "CAMPO INDEFINIDO". Nothing is ever read past the bytes
// received. A dropped answer changes no record and answers no terminal; its exchange stays in the
// time-out table and ends by the time-out road. But a refusal (0210 or 0410) whose record cannot
// be read ends its exchange: its terminal is answered "Servico indisp." and the refusal kept until
// the log takes it (kept_outcomes.h), so that no time-out reverses what the host refused.
//
// Matching: a reversal's answer (0430, 9430) finds only reversal entries, by the original NSU in
// characters 5-10 of field 90 and field 42, and its log record is read with that NSU; every other
// answer except the probes (0600, 9600) finds only the other entries, by field 11 and field 42.
// A probe is never matched: its records are emptied, and trata_bit125 reads the probed
// transaction's records and makes its company the current one.
//
// Audit: the answer's audit copy masks field 2 (all but its first six and last four characters;
// a field of six characters or fewer whole) and, in an 0810 of bit 70 "001", the host key (the
// first 32 characters of field 62).
//
// Thread-safety: module-wide state; called only by "RxHost" (or a test) with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

// A field handler: the field's start inside the answer and its length; the result is not read.
using AnswerFieldHandler = int (*)(const uint8_t* start, uint16_t length);
// A final handler.
using AnswerFinalHandler = void (*)();

inline constexpr int kResponsePairsMax = 32;
inline constexpr size_t kResponseDefinitionCount = 8;
inline constexpr size_t kResponseTextCount = 93;

struct IsoResponsePairDefinition {
    uint8_t bit;
    uint8_t reserved[3];
    AnswerFieldHandler handler;  // null: the field is split and otherwise ignored
};

struct IsoResponseDefinition {
    const char* mti;
    AnswerFinalHandler final;    // null: nothing after the field handlers
    int8_t pairCount;
    uint8_t reserved[3];
    IsoResponsePairDefinition pairs[kResponsePairsMax];
};

struct ResponseCodeText {
    char code[3];
    char text[17];
};

extern const IsoResponseDefinition kBankResponseTable[kResponseDefinitionCount];
extern const ResponseCodeText kBankResponseTexts[kResponseTextCount];

// Copies the received message (at most the answer buffer's 4096 bytes) into the answer state and
// handles it.
void trata_msg_host(const uint8_t* message, uint16_t length);
// Handles the message in Bank().answer.hostMsg / hostMsgLength.
void trata_msg_host();

// 1 and *index of the first entry whose MTI is the 4 characters, else 0.
int find_response_def(const char* mti, uint16_t* index);
// Splits every set bit's field (see above). 1 when all were located, else 0 (dumped).
int split_answer_fields(uint16_t bitmapLength, int32_t remaining);
// Locates one field at the cursor: 1 and its start and length recorded, the cursor and
// *remaining moved past it; 0 for a bit without definition or a count above its maximum. A field
// that does not fit in *remaining (or bad length digits) leaves *remaining negative.
int split_msg_field(uint8_t bit, int32_t* remaining);
// Calls the selected entry's field handler of every received field, in bit order.
void run_field_handlers(uint16_t bitmapLength);
// The receipt width of the 8 hexadecimal characters of a company record's flags: bits 9-16.
uint32_t ReceiptColumns(const char* flags);

// Field handlers.
int trata_bit2(const uint8_t* start, uint16_t length);
int trata_bit12(const uint8_t* start, uint16_t length);
int trata_bit15(const uint8_t* start, uint16_t length);
int trata_bit38(const uint8_t* start, uint16_t length);
int trata_bit39(const uint8_t* start, uint16_t length);
int trata_bit41(const uint8_t* start, uint16_t length);
int trata_bit42(const uint8_t* start, uint16_t length);
int trata_bit44(const uint8_t* start, uint16_t length);
int trata_bit53(const uint8_t* start, uint16_t length);
int trata_bit62_carga(const uint8_t* start, uint16_t length);
int trata_bit62(const uint8_t* start, uint16_t length);
int trata_bit125(const uint8_t* start, uint16_t length);
int trata_bit127(const uint8_t* start, uint16_t length);
// The host's own receipt text (field 62 after its 'F') into the receipt buffer.
void trata_cupom_host(const uint8_t* start, uint16_t length);

// The display text of a response code: the company's message table, else the built-in texts,
// else the code itself (out holds 41 bytes). Returns its length.
uint16_t ResponseCodeDisplayText(const char code[2], char* out);
