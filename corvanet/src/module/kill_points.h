// kill_points.h - the crash points of a credit sale's roads (see crash_point.h): the steps after
// which a module killed there must leave its log in a state that the restarted module completes.
// Every point names the road that reaches it; the credit-sale kill tests run the cases of every
// point in kKillPoints, so a point added here is killed at by the tests as well; a point that
// several roads reach is listed once for each. (The undo's, the advice's, the cash-back scan's, the
// kept approval's, the settled original's and the start-up walk's points have kill tests of their
// own roads.)
#pragma once

#include "crash_point.h"
#include "libcomdrivers.h"

// The road that reaches a point.
enum class KillRoad {
    kUnanswered,          // the sale, before its reply left: the recovery reverses it
    kApprovedUnreplied,   // the sale's approval written, its reply not sent: the terminal undoes it
    kReplied,             // the reply left: the terminal's word after the restart decides
    kNotConfirmed,        // the terminal's non-confirmation (129) of the approved sale
    kPendingNotConfirmed, // the terminal's pending non-confirmation (135) of the approved sale
    kTimedOut,            // the host never answered the sale: time-out and reversal
    // A confirmed sale's cancellation (code 54):
    kCancellationUnreplied,           // its approval written, its reply not sent: the terminal undoes it
    kCancellationConfirmed,           // the terminal's confirmation of the approved cancellation
    kCancellationNotConfirmed,        // the terminal's non-confirmation (129) of it
    kCancellationPendingNotConfirmed, // the terminal's pending non-confirmation (135) of it
    // An approved pre-authorisation (code 18 asked, logged as 16):
    kPreAuthNotConfirmed,             // the terminal's non-confirmation (129) of it
};

struct KillPoint {
    const char* name;
    KillRoad road;
};

inline constexpr char kKillSaleRecordInserted[] = "sale-record-inserted";
inline constexpr char kKillSaleRequestSent[] = "sale-request-sent";
// The sale's request sent and its terminal's entry written to the terminal table's file.
inline constexpr char kKillTerminalTrnRecorded[] = "terminal-trn-recorded";
inline constexpr char kKillHostAnswerArrived[] = "host-answer-arrived";
inline constexpr char kKillSaleReplied[] = "sale-replied";
// A sale's reply has left and its receipt is kept in memory for the reprint database, not yet
// stored there (the answer thread stores it once it has given the module mutex up). A kill here
// loses that reprint row (and those of the other sales replied since the last store), nothing
// else: the log record and the confirmation are whole.
inline constexpr char kKillSaleReceiptKept[] = "sale-receipt-kept";
// The reversal of a non-confirmation is on record; the sale not yet rewritten as undone.
inline constexpr char kKillNotConfirmedReversalRecorded[] = "not-confirmed-reversal-recorded";
// The reversal of a pending non-confirmation is on record; the sale not yet rewritten (134).
inline constexpr char kKillPendingReversalRecorded[] = "pending-reversal-recorded";
// The reversal of a timed-out sale is on record; the sale not yet rewritten as failed.
inline constexpr char kKillTimeoutReversalRecorded[] = "timeout-reversal-recorded";
// The reversal of a cash withdrawal the cash-back scan undoes is on record; the withdrawal not yet
// rewritten as undone.
inline constexpr char kKillCashBackReversalRecorded[] = "cashback-reversal-recorded";
inline constexpr char kKillReversalSent[] = "reversal-sent";
// The start-up walk has reversed a record the host never answered (its reversal on record, the
// record rewritten undone) and not gone on to the next record.
inline constexpr char kKillRecoveryRecordReversed[] = "recovery-record-reversed";
// The host's approval is in the log record; the reply to the terminal not yet sent.
inline constexpr char kKillApprovalWritten[] = "approval-written";
// A cancellation's approval is in its record and the cancelled sale marked; the reply not yet sent.
inline constexpr char kKillCancellationApprovalWritten[] = "cancellation-approval-written";
// The terminal's confirmation of a cancellation is handled.
inline constexpr char kKillCancellationConfirmed[] = "cancellation-confirmed";
// A cancellation not confirmed: rewritten as undone, its reversal on record; the cancelled sale
// not yet set back to state 4.
inline constexpr char kKillNotConfirmedRewritten[] = "not-confirmed-record-rewritten";
// The same for the pending non-confirmation (134).
inline constexpr char kKillPendingRewritten[] = "pending-record-rewritten";
// An approval kept for the reversal pass (its record could not be written) is being cancelled by
// the pass: its reversal is on record, the record not yet rewritten as undone.
inline constexpr char kKillKeptApprovalReversalRecorded[] = "kept-approval-reversal-recorded";
// A transaction whose reversal is on record has been rewritten as undone (by the start-up or by the
// pass that retries an undo the log could not take); the transaction an undone cancellation
// cancelled not yet given back.
inline constexpr char kKillSettledOriginalRewritten[] = "settled-original-rewritten";

// The crash point name once what the module handed to the host link has left (so that the
// host has seen it when the module dies).
inline void CrashPointOnceSent(const char* name)
{
    CrashPointOnce(name, [] { return CommDriverPendingSend(CommDriverCurrentNetwork()) == 0; });
}

inline constexpr KillPoint kKillPoints[] = {
    {kKillSaleRecordInserted, KillRoad::kUnanswered},
    {kKillSaleRequestSent, KillRoad::kUnanswered},
    {kKillTerminalTrnRecorded, KillRoad::kUnanswered},
    {kKillHostAnswerArrived, KillRoad::kUnanswered},
    {kKillApprovalWritten, KillRoad::kApprovedUnreplied},
    {kKillSaleReplied, KillRoad::kReplied},
    {kKillSaleReceiptKept, KillRoad::kReplied},
    {kKillNotConfirmedReversalRecorded, KillRoad::kNotConfirmed},
    {kKillPendingReversalRecorded, KillRoad::kPendingNotConfirmed},
    {kKillTimeoutReversalRecorded, KillRoad::kTimedOut},
    {kKillReversalSent, KillRoad::kNotConfirmed},
    {kKillCancellationApprovalWritten, KillRoad::kCancellationUnreplied},
    {kKillCancellationConfirmed, KillRoad::kCancellationConfirmed},
    {kKillNotConfirmedReversalRecorded, KillRoad::kCancellationNotConfirmed},
    {kKillNotConfirmedRewritten, KillRoad::kCancellationNotConfirmed},
    {kKillPendingReversalRecorded, KillRoad::kCancellationPendingNotConfirmed},
    {kKillPendingRewritten, KillRoad::kCancellationPendingNotConfirmed},
    {kKillNotConfirmedReversalRecorded, KillRoad::kPreAuthNotConfirmed},
};
