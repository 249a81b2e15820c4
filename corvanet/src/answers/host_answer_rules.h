// host_answer_rules.h - where the handling of the host's answers differs between the host
// layouts: one constant record per layout, chosen by the module's traits (ModuleTraits::answers;
// without traits the layout-L0503 rules). The parser, the handlers and the probe ask AnswerRules()
// at the step that differs; everything else of the answer road is shared.
//
//   - the response-code texts of field 39 (the response table of entries stays the same);
//   - the answer to a card-declined advice (internal code 0x82): handled in full, or only its
//     timeout entry removed (no log change, no handler, no reply);
//   - the answer to an offline transaction (0x83): the host's code replaced by "00" (kept in the
//     complement) or logged as it came;
//   - the host's probe: answered whenever the record was read, or only when field 127 starts
//     with the host NSU of the probed record;
//   - a multi-part table load started by a terminal: the terminal told "Aguarde..." after each
//     next 0800, or nothing until the load ends;
//   - tag 91 in field 55: the text packed leniently (odd length padded, any character taken by
//     its low nibble) or only whole pairs of hexadecimal digits.
//
// Thread-safety: the records are constant.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostResponseTables;

struct HostAnswerRules {
    const char* layout;
    // The response table and the response-code texts of the layout.
    const HostResponseTables& (*responseTables)();
    // An answer to a 0x82 advice only removes its timeout entry.
    int32_t dropsAdviceAnswers;
    // TrataRespOffline logs the host's code of an offline transaction as it came (and is reached
    // only for 0x83); 0: a denial is logged "00" with the host's code kept in the complement.
    int32_t offlineKeepsHostCode;
    // A probe is answered only when field 127 starts with the probed record's host NSU.
    int32_t probeChecksHostNsu;
    // The terminal of a table load is sent "Aguarde..." after each next 0800.
    int32_t tableLoadWaitReply;
    // ResponseHasTag91 takes only an even count of hexadecimal digits.
    int32_t strictTag91Hex;
};

extern const HostAnswerRules kL0503AnswerRules;
extern const HostAnswerRules kL0502AnswerRules;
// The rules of the running module (its traits), the layout-L0503 ones without traits.
const HostAnswerRules& AnswerRules();

// The layout-L0502 response table: the layout-L0503 entries with the 40 response-code texts.
inline constexpr int kL0502ResponseCodeCount = 40;
const HostResponseTables& CorvanetL0502ResponseTables();

