// request_fields.h - the bank module's reading of the tagged fields of a POS request: the field
// from the start of the variable part, and the parsers of the structured values its services
// read ("PERG:" questions, the "PRODC:" product list, "PRODX:" extras, "Adm:", "VRSCLI:" and the
// message age of "TimeStamp:").
//
// A POS request is a 30-byte header, whose bytes 28-29 hold the length of the variable part
// (16-bit little-endian), then NUL-terminated "TAG:value" texts (aux_routines.h). Every function
// is given the number of bytes received and never reads past 30 + the length word, nor past those
// bytes; a last value without its terminator ends where the message ends. Tags are compared over
// their own length without regard to case.
//
// Thread-safety: reentrant, except VerificaTempoMsg's alert flag (an atomic; one alert per
// arming).
#pragma once

#include <cstddef>
#include <cstdint>

// "PERG:code,text,item;" - one question per field.
struct QuestionEntry {
    char code[5];    // 1 to 4 characters
    char text[41];   // 1 to 40 characters
    char item[7];    // 1 to 5 characters
};
static_assert(sizeof(QuestionEntry) == 53);

// "PRODC:number,name,item3,item4;number,..." - every product of the request in one field.
struct ProductListEntry {
    char number[7];  // the 1 to 6 digit token written back as "%d"
    char name[21];   // cut to 20 characters
    char item3[13];  // at most 12 characters
    char item4[13];  // at most 12 characters
};
static_assert(sizeof(ProductListEntry) == 54);

inline constexpr size_t kRequestTokenMax = 58;        // work buffer of "PERG:" and "PRODC:" tokens
inline constexpr size_t kProductExtraItemMax = 255;   // "PRODX:" items
inline constexpr size_t kProductExtraKeyMax = 127;    // "PRODX:" keys
inline constexpr int64_t kSlowProcessingSeconds = 10;

// The value of the first field with the tag from the start of the variable part, or null.
const char* FindRequestFieldFromStart(const void* request, size_t size, const char* tag);

// The questions of the "PERG:" fields into entries (at most capacity): the number filled. A
// token out of its bounds ends the parsing.
int ParseQuestionsField(const void* request, size_t size, QuestionEntry* entries, int capacity);
// The products of the first "PRODC:" field (at most capacity): the number filled. A number of 0
// or more than 6 characters, or a third or fourth item of more than 12, ends the parsing.
int ReadProductListField(const void* request, size_t size, ProductListEntry* entries, int capacity);

// The value of key in the group-th "<#>"-separated group (counted from 1; 0 or less means 1) of
// the "PRODX:" text found in text (length bytes, or its own length from kOwnLength up): items
// "key=value" separated by ',', keys compared without regard to case, blanks trimmed, CR, LF, TAB,
// 0x1A and ';' read as blanks, a value in double quotes without them. 1 when found; else 0 with
// the default (also 0 when the value had to be cut to size - 1 characters). out always ends
// terminated when size is above 1; size 1 or less gives 0 and writes nothing.
int GetProductExtraValue(const char* text, size_t length, int group, const char* key, const char* def, char* out,
                         size_t size);

// "Adm:" followed by fields ended by ';': 8 characters into out1, 6 into out2, up to 12 into
// out3 (when not empty), a skipped field, up to 20 into out4 and up to 20 into out5 (ended by ';'
// or the text's end). Outputs may be null and get no terminator. true when at least one was
// written; a missing ';' or a field too long ends the reading with what was written.
bool ParseAdmField(const char* text, size_t length, char* out1, char* out2, char* out3, char* out4, char* out5);

// 1 when the dotted version ("major.minor.patch.build") is later than 1.0.37.3, else 0 (also
// for a text that is not four dotted numbers).
int IsClientVersionAtLeast(const char* version);
// "VRSCLI:" from offset start: not present 0; "C..." 1 when the rest is not below "c088"
// (without regard to case); "M<version>[;...]" IsClientVersionAtLeast; any other value 1 when not
// below "Q01.00" in byte order. The answer goes into *result (0 or 1) and is returned.
int IsClientVersionSupported(size_t start, uint8_t* result, const void* request, size_t size);

// With arm: arms the slow-processing alert and returns 1. Otherwise, when armed and the request's
// "TimeStamp:" (signed decimal seconds) is at least kSlowProcessingSeconds old, sends "ALERTA:
// Processamento lento." as an operator message and to the debug printer, disarms and returns 0;
// 1 in every other case.
int VerificaTempoMsg(int arm, const void* request, size_t size);
int VerificaTempoMsgAt(int arm, const void* request, size_t size, int64_t now);

// Where VerificaTempoMsg's debug line goes (the bank module's DebugPrint); null: nowhere.
typedef void (*RequestDebugPrintFn)(const char* text);
void SetRequestDebugPrint(RequestDebugPrintFn fn);

// Tests only: the alert disarmed.
void ResetRequestFieldsForTest();
