// undo_reach_table.h - what a terminal's undo does with each kind of record a terminal's request
// leaves in the bank module's log, and whether the day holding it stays within the undo's reach.
//
// One row per record as the log holds it: its transaction code (and, for a pre-authorisation, its
// kind: 0 the pre-authorisation, 3 its capture as a sale, 2 and 4 its cancellations), its state, its
// response code ("00" or a refusal), whether its complement keeps the enciphered card copy, whether
// it is marked by a cancellation (state 135, the mark naming that cancellation), and whether the
// module owes its terminal's word on it (the word taken, the state the log did not take, its
// reversal listed).
//
// What each row says, from the module's rules rather than from its code:
//  - last: the record counts as the terminal's request (the undo's search takes the latest of the
//    terminal's requests with the undo's key byte less one). The company's sign-on (code 1) and its
//    table load (code 12) are the module's own records, never a terminal's request.
//  - act: what the terminal's undo of that request does:
//      Flag         state 1: the answer is still awaited; the exchange is marked undo-requested and
//                   the answer handler reverses the approval when it comes;
//      Reverse      approved and not confirmed (2) of a code that takes a reversal (32 to 63): the
//                   record is written cancelled (6) with its card copy, the 0420 goes;
//      ReverseGiveBack  the same for a cancellation (58 awaiting its confirmation, or 35, 54 and 55
//                   finished at their approval "00" with their card copy, whose reply may never
//                   have reached the terminal): its 0420 goes and its original is given back
//                   (to awaiting its confirmation when the mark kept its card copy, else confirmed);
//      Cancel       approved and not confirmed (2) of a code that takes no reversal (a
//                   pre-authorisation of any kind, code 18; a cheque query, code 112): written
//                   cancelled (6), its card copy dropped, nothing sent;
//      KeepWord     a sale marked by a cancellation while it awaited its confirmation (135 with its
//                   card copy, "00"): the word is kept and done when that cancellation ends (given
//                   back: the sale is reversed; confirmed: the sale stays cancelled);
//      Nothing      anything else: settled (4 without the copy, 132, 134, 135 without the copy),
//                   refused, timed out (5) or cancelled (6) with its reversal owed or answered, or
//                   a word already owed on it.
//  - reach: the day holding the record stays within the undo's reach, at a start's survey of the
//    log and as the running module passes midnight, however many days and starts came since: every
//    record the undo would act on later (Reverse, ReverseGiveBack, Cancel, KeepWord). A record in
//    state 1 needs no day kept: a start turns it into 6, and the running module's exchange expires
//    within its time-out.
//
// Another test (the bank life model's judge) reads the same table: change a row only where the
// module's rules change.
#pragma once

#include <cstdint>

namespace undoreach {

enum class Act { Nothing, Flag, Reverse, ReverseGiveBack, Cancel, KeepWord };

inline const char* ActName(Act a)
{
    switch (a) {
    case Act::Nothing: return "nothing";
    case Act::Flag: return "flag the exchange";
    case Act::Reverse: return "0420 reversal";
    case Act::ReverseGiveBack: return "0420 reversal and give-back";
    case Act::Cancel: return "cancelled, nothing sent";
    case Act::KeepWord: return "word kept under the mark";
    }
    return "?";
}

struct Row {
    const char* name;
    uint8_t code;       // transaction code (main byte 30)
    char preAuthKind;   // complement byte 332 for code 18 ('0', '2', '3', '4'), else 0
    uint8_t state;      // main byte 29
    const char* response;  // main bytes 38-39
    bool cardCopy;      // the complement keeps the enciphered card copy
    bool marked;        // marked by a cancellation (state 135 naming it)
    bool wordOwed;      // its terminal's word taken, the state the log did not take (owed with its reversal)
    // What the rules say.
    bool last;
    Act act;
    bool reach;
};

// clang-format off
inline constexpr Row kRows[] = {
    // name                                              code kind state resp  copy  mark   owed   last   act                   reach
    // A credit sale (48) through its life.
    {"credit 48 sent, answer awaited",                   48, 0,   1, "00", true,  false, false, true,  Act::Flag,            false},
    {"credit 48 approved, word awaited",                 48, 0,   2, "00", true,  false, false, true,  Act::Reverse,         true},
    {"credit 48 approved, word owed (given up)",         48, 0,   2, "00", true,  false, true,  true,  Act::Nothing,         false},
    {"credit 48 confirmed",                              48, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 refused by the host",                    48, 0,   4, "51", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 timed out, reversal owed",               48, 0,   5, "00", true,  false, false, true,  Act::Nothing,         false},
    {"credit 48 timed out, reversal answered",           48, 0,   5, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 cancelled, reversal owed",               48, 0,   6, "00", true,  false, false, true,  Act::Nothing,         false},
    {"credit 48 cancelled, reversal answered",           48, 0,   6, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 confirmation sent again",                48, 0, 132, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 reversed on request, reversal owed",     48, 0, 134, "00", true,  false, false, true,  Act::Nothing,         false},
    {"credit 48 reversed on request, answered",          48, 0, 134, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit 48 marked while awaiting its word",         48, 0, 135, "00", true,  true,  false, true,  Act::KeepWord,        true},
    {"credit 48 marked once confirmed",                  48, 0, 135, "00", false, true,  false, true,  Act::Nothing,         false},
    // The other sale kinds.
    {"credit in instalments 56 approved",                56, 0,   2, "00", true,  false, false, true,  Act::Reverse,         true},
    {"credit in instalments 56 confirmed",               56, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"credit in instalments 56 marked awaiting",         56, 0, 135, "00", true,  true,  false, true,  Act::KeepWord,        true},
    {"debit 32 approved",                                32, 0,   2, "00", true,  false, false, true,  Act::Reverse,         true},
    {"debit 32 confirmed",                               32, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"debit 32 marked once confirmed",                   32, 0, 135, "00", false, true,  false, true,  Act::Nothing,         false},
    {"post-dated debit 34 approved",                     34, 0,   2, "00", true,  false, false, true,  Act::Reverse,         true},
    {"debit in instalments 36 approved",                 36, 0,   2, "00", true,  false, false, true,  Act::Reverse,         true},
    {"cheque query 112 approved",                       112, 0,   2, "00", false, false, false, true,  Act::Cancel,          true},
    {"cheque query 112 finished",                       112, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    // A pre-authorisation (18, kind 0) and its capture (kind 3): no reversal for either.
    {"pre-authorisation 18/0 sent",                      18, '0', 1, "00", true,  false, false, true,  Act::Flag,            false},
    {"pre-authorisation 18/0 approved",                  18, '0', 2, "00", true,  false, false, true,  Act::Cancel,          true},
    {"pre-authorisation 18/0 confirmed",                 18, '0', 4, "00", false, false, false, true,  Act::Nothing,         false},
    {"pre-authorisation 18/0 refused",                   18, '0', 4, "05", false, false, false, true,  Act::Nothing,         false},
    {"pre-authorisation 18/0 cancelled",                 18, '0', 6, "00", false, false, false, true,  Act::Nothing,         false},
    {"capture 18/3 approved",                            18, '3', 2, "00", true,  false, false, true,  Act::Cancel,          true},
    {"capture 18/3 confirmed",                           18, '3', 4, "00", false, false, false, true,  Act::Nothing,         false},
    {"pre-authorisation's cancellation 18/2 approved",   18, '2', 2, "00", true,  false, false, true,  Act::Cancel,          true},
    {"pre-authorisation's cancellation 18/4 confirmed",  18, '4', 4, "00", false, false, false, true,  Act::Nothing,         false},
    // The cancellations finished at their answer (35, 54, 55): the approved one keeps its card copy
    // while its terminal may still undo it.
    {"cancellation 54 sent",                             54, 0,   1, "00", true,  false, false, true,  Act::Flag,            false},
    {"cancellation 54 approved, copy kept",              54, 0,   4, "00", true,  false, false, true,  Act::ReverseGiveBack, true},
    {"cancellation 54 approved, copy gone",              54, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 54 approved, word owed",              54, 0,   4, "00", true,  false, true,  true,  Act::Nothing,         false},
    {"cancellation 54 refused",                          54, 0,   4, "51", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 54 refused, copy left",               54, 0,   4, "12", true,  false, false, true,  Act::Nothing,         false},
    {"cancellation 54 cancelled, reversal owed",         54, 0,   6, "00", true,  false, false, true,  Act::Nothing,         false},
    {"cancellation 54 cancelled, reversal answered",     54, 0,   6, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 54 timed out",                        54, 0,   5, "00", true,  false, false, true,  Act::Nothing,         false},
    {"cancellation 35 approved, copy kept",              35, 0,   4, "00", true,  false, false, true,  Act::ReverseGiveBack, true},
    {"cancellation 35 approved, copy gone",              35, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 35 refused",                          35, 0,   4, "51", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 55 approved, copy kept",              55, 0,   4, "00", true,  false, false, true,  Act::ReverseGiveBack, true},
    {"cancellation 55 approved, copy gone",              55, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 55 cancelled, reversal owed",         55, 0,   6, "00", true,  false, false, true,  Act::Nothing,         false},
    // The cancellation with a confirmation step (58): a sale's life.
    {"cancellation 58 sent",                             58, 0,   1, "00", true,  false, false, true,  Act::Flag,            false},
    {"cancellation 58 approved, word awaited",           58, 0,   2, "00", true,  false, false, true,  Act::ReverseGiveBack, true},
    {"cancellation 58 approved, word owed",              58, 0,   2, "00", true,  false, true,  true,  Act::Nothing,         false},
    {"cancellation 58 confirmed",                        58, 0,   4, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 58 refused",                          58, 0,   4, "51", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 58 cancelled, reversal owed",         58, 0,   6, "00", true,  false, false, true,  Act::Nothing,         false},
    {"cancellation 58 reversed on request, answered",    58, 0, 134, "00", false, false, false, true,  Act::Nothing,         false},
    {"cancellation 58 confirmation sent again",          58, 0, 132, "00", false, false, false, true,  Act::Nothing,         false},
    // The module's own records under a terminal's id: never the terminal's request.
    {"company sign-on 1",                                 1, 0,   4, "00", false, false, false, false, Act::Nothing,         false},
    {"company sign-on 1 awaiting its answer",             1, 0,   1, "00", false, false, false, false, Act::Nothing,         false},
    {"table load 12",                                    12, 0,   4, "00", false, false, false, false, Act::Nothing,         false},
};
// clang-format on

}  // namespace undoreach
