// kill_points.h - the crash points of a credit sale's roads (see crash_point.h): the steps after
// which a module killed there must leave its log in a state that the restarted module completes.
// Every point names the road that reaches it; the credit-sale kill tests run the cases of every
// point in kKillPoints, so a point added here is killed at by the tests as well. (The undo's and
// the advice's points have kill tests of their own roads.)
#pragma once

#include "crash_point.h"
#include "libcomdrivers.h"

// The road that reaches a point.
enum class KillRoad {
    kUnanswered,          // the sale, before its reply left: the recovery reverses it
    kReplied,             // the reply left: the terminal's word after the restart decides
    kNotConfirmed,        // the terminal's non-confirmation (129) of the approved sale
    kPendingNotConfirmed, // the terminal's pending non-confirmation (135) of the approved sale
    kTimedOut,            // the host never answered the sale: time-out and reversal
};

struct KillPoint {
    const char* name;
    KillRoad road;
};

inline constexpr char kKillSaleRecordInserted[] = "sale-record-inserted";
inline constexpr char kKillSaleRequestSent[] = "sale-request-sent";
inline constexpr char kKillHostAnswerArrived[] = "host-answer-arrived";
inline constexpr char kKillSaleReplied[] = "sale-replied";
// The reversal of a non-confirmation is on record; the sale not yet rewritten as undone.
inline constexpr char kKillNotConfirmedReversalRecorded[] = "not-confirmed-reversal-recorded";
// The reversal of a pending non-confirmation is on record; the sale not yet rewritten (134).
inline constexpr char kKillPendingReversalRecorded[] = "pending-reversal-recorded";
// The reversal of a timed-out sale is on record; the sale not yet rewritten as failed.
inline constexpr char kKillTimeoutReversalRecorded[] = "timeout-reversal-recorded";
inline constexpr char kKillReversalSent[] = "reversal-sent";

// The crash point name once what the module handed to the host link has left (so that the
// host has seen it when the module dies).
inline void CrashPointOnceSent(const char* name)
{
    CrashPointOnce(name, [] { return CommDriverPendingSend(CommDriverCurrentNetwork()) == 0; });
}

inline constexpr KillPoint kKillPoints[] = {
    {kKillSaleRecordInserted, KillRoad::kUnanswered},
    {kKillSaleRequestSent, KillRoad::kUnanswered},
    {kKillHostAnswerArrived, KillRoad::kUnanswered},
    {kKillSaleReplied, KillRoad::kReplied},
    {kKillNotConfirmedReversalRecorded, KillRoad::kNotConfirmed},
    {kKillPendingReversalRecorded, KillRoad::kPendingNotConfirmed},
    {kKillTimeoutReversalRecorded, KillRoad::kTimedOut},
    {kKillReversalSent, KillRoad::kNotConfirmed},
};
