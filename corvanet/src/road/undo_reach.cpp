// undo_reach.cpp - what a terminal's undo names and does (see undo_reach.h).
#include "undo_reach.h"

#include <cstring>

#include "cancel_marks.h"
#include "transaction_log_record.h"

// Sorts a log record by code, state, response code and complement into what an undo does with it.
// UndoActionOf takes the first test that matches, and AwaitsTerminalsWord reduces its answer to
// yes or no. AwaitsWordWhenMarked asks about the state a record has before a cancellation marks
// it.
bool IsTerminalsTransaction(uint8_t code)
{
    return code != kLogCodeOpening && code != kLogCodeTableLoad && code != kLogCodeReversal &&
           code != kLogCodeElectronicUndo;
}

bool IsPreauthorisationCode(uint8_t code)
{
    return code == 16 || code == 17;
}

bool MarkKeepsWord(uint8_t code)
{
    return IsTerminalsTransaction(code) && !IsCancellationCode(code);
}

bool AwaitsWordWhenMarked(uint8_t state, uint8_t code, const void* responseCode)
{
    if (!MarkKeepsWord(code)) return false;
    // Code 16 in state 4 with "00" gives true but in state 2 false; a null response code counts as
    // not approved.
    if (IsPreauthorisationCode(code))
        return state == kLogStateFinished && responseCode && std::memcmp(responseCode, "00", 2) == 0;
    return state == kLogStateAnswered;
}

UndoAction UndoActionOf(uint8_t state, uint8_t code, const void* responseCode, const uint8_t* complement)
{
    // Tested before the states, or an opening in state 2 would come out as kReverse.
    if (!IsTerminalsTransaction(code)) return UndoAction::kNotTerminals;
    if (state == kLogStateSent) return UndoAction::kAwaitsHost;
    const bool credit = IsCreditOrCancellationCode(code);
    const bool approved = responseCode && std::memcmp(responseCode, "00", 2) == 0;
    // State 2 reverses whatever the response code; state 4 also needs the credit or cancellation
    // code and "00".
    if (state == kLogStateAnswered || (credit && state == kLogStateFinished && approved)) return UndoAction::kReverse;
    if (SaleMarkAwaitsWord(state, code, complement)) return UndoAction::kHoldWord;
    if (credit && state == kLogStateCreditUndone) return UndoAction::kDoneAgain;
    return UndoAction::kNothing;
}

bool AwaitsTerminalsWord(uint8_t state, uint8_t code, const void* responseCode, const uint8_t* complement)
{
    const UndoAction act = UndoActionOf(state, code, responseCode, complement);
    return act == UndoAction::kReverse || act == UndoAction::kHoldWord;
}
