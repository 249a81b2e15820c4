// answer_side_replies.h - small replies of the answer side: the plain text reply to the terminal of
// the answer's log record, the injector data of bit 47 and its reply, and the echo-test settings
// a table load leaves in "config/confcom.ini".
//
// Thread-safety: under the module mutex ("RxHost").
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kTextMissingData[] = "Falta dados";

// Header from the answer's log record with the code as result (255 when not two digits) and one
// 'D' item with the text (length characters, cut to one item); returns the reply length.
uint16_t BuildPlainTextReply(const char* code, size_t length, const char* text);
// Builds and sends the plain text reply.
void SendPlainTextReply(const char* code, const char* text);

struct InjectorData {
    char serial[21];
    char keyBlock[33];
    char checkValue[9];
};
// Bit 47 of the answer: records {id (3), length (3), data}; ids 20 (32), 21 (8), 22 (20). 1 when
// all three were found with their lengths.
int PegaDadosInjetor(InjectorData* out);
// The reply to the injector-data request (internal code 0x67): "Falta dados"/"FF" when bit 47
// is incomplete, else the host reply with the 'Q' item of the injector data. Sent.
void ReplyInjectorData();

// [<section>] EcoOn and TempoMinutosEco of "config/confcom.ini" from the current establishment's
// Terminal record (nothing without one).
void SaveEchoTestConfig();
