// crash_points.h - the bank module's crash points: the durable steps of a money flow after which a
// kill test makes the module die (see crash_point.h). Every point is listed in kBankCrashPoints,
// from which the kill test takes its cases, but the last request's (kLastRequestCrashPoints).
#pragma once

// A sale: its record inserted, its request sent, the host's answer arrived, the terminal's reply
// ready (the answer not yet written), the approval written (its reply not yet sent).
inline constexpr char kCrashSaleRecordInserted[] = "bank-sale-record-inserted";
inline constexpr char kCrashSaleRequestSent[] = "bank-sale-request-sent";
inline constexpr char kCrashSaleAnswerArrived[] = "bank-sale-answer-arrived";
inline constexpr char kCrashSaleReplyReady[] = "bank-sale-reply-ready";
inline constexpr char kCrashSaleApproved[] = "bank-sale-approved";
// A sale without an answer: written timed out (before its reply and its reversal), or written
// cancelled as a newer sign-on of its terminal supersedes it (before the 0800 and the reversal).
inline constexpr char kCrashSaleTimedOut[] = "bank-sale-timed-out";
inline constexpr char kCrashSaleSuperseded[] = "bank-sale-superseded";
// The approval of a sale that its terminal undid while the answer was awaited: the sale written
// cancelled, its reversal owed.
inline constexpr char kCrashUndoOnArrivalRecorded[] = "bank-undo-on-arrival-recorded";
// An approved 0410: the cancellation written finished, its reply not yet sent and its original
// not yet marked cancelled.
inline constexpr char kCrashCancellationApproved[] = "bank-cancellation-approved";
// An approved cancellation's steps before its approval is on record (0210 or 0410): the approval
// journalled (the original not yet marked); the original marked (the cancellation's own record not
// yet written); the cancellation's record written (its approval not yet out of the journal).
inline constexpr char kCrashCancellationKept[] = "bank-cancellation-kept";
inline constexpr char kCrashCancellationMarked[] = "bank-cancellation-original-marked";
inline constexpr char kCrashCancellationWritten[] = "bank-cancellation-written";
// An approved cancellation that ends reversed gives its original back: the terminal's word on it
// journalled (the give-back not yet kept); the give-back journalled (the cancellation's decision
// not yet written); the decision written (the original not yet given
// back); the original written back (the word its terminal said under the mark not yet done, the
// give-back not yet out of the journal).
inline constexpr char kCrashGiveBackWordKept[] = "bank-give-back-word-kept";
inline constexpr char kCrashGiveBackKept[] = "bank-give-back-kept";
inline constexpr char kCrashGiveBackDecisionWritten[] = "bank-give-back-decision-written";
inline constexpr char kCrashGiveBackOriginalWritten[] = "bank-give-back-original-written";
// The terminal's confirmation: the sale written finished, then its 0202 sent.
inline constexpr char kCrashConfirmationRecorded[] = "bank-confirmation-recorded";
inline constexpr char kCrashConfirmationSent[] = "bank-confirmation-sent";
// The terminal's non-confirmation and its undo: the sale written cancelled, its reversal owed.
inline constexpr char kCrashNonConfirmationRecorded[] = "bank-non-confirmation-recorded";
inline constexpr char kCrashUndoRecorded[] = "bank-undo-recorded";
// The terminal's undo answered "Desfaz. recebido" (journalled before), its search not yet begun.
inline constexpr char kCrashUndoAnswered[] = "bank-undo-answered";
// The terminal's reversal of a pending sale (type 135): the sale written reversed, its reversal owed.
inline constexpr char kCrashPendingReversalRecorded[] = "bank-pending-reversal-recorded";
// A reversal sent, and its answer arrived (the card copy not yet dropped).
inline constexpr char kCrashReversalSent[] = "bank-reversal-sent";
inline constexpr char kCrashReversalAnswered[] = "bank-reversal-answered";

// A terminal's transaction request noted as its last one (before anything of it is logged or
// sent); its record inserted (its entry not yet noted logged); both done (crash point
// kCrashSaleRecordInserted, above). Their kill test is the last request's own: they are listed in
// kLastRequestCrashPoints, not in the sale's kill table (every one of its flows passes them).
inline constexpr char kCrashLastRequestNoted[] = "bank-last-request-noted";
inline constexpr char kCrashRequestLoggedUnnoted[] = "bank-request-logged-unnoted";
inline constexpr const char* kLastRequestCrashPoints[] = {kCrashLastRequestNoted, kCrashRequestLoggedUnnoted,
                                                          kCrashSaleRecordInserted};

inline constexpr const char* kBankCrashPoints[] = {
    kCrashSaleRecordInserted,      kCrashSaleRequestSent,       kCrashSaleAnswerArrived,
    kCrashSaleReplyReady,          kCrashSaleApproved,          kCrashSaleTimedOut,
    kCrashSaleSuperseded,          kCrashUndoOnArrivalRecorded, kCrashCancellationApproved,
    kCrashConfirmationRecorded,    kCrashConfirmationSent,      kCrashNonConfirmationRecorded,
    kCrashUndoRecorded,            kCrashPendingReversalRecorded, kCrashReversalSent,
    kCrashReversalAnswered,        kCrashCancellationKept,      kCrashCancellationMarked,
    kCrashCancellationWritten,     kCrashGiveBackKept,          kCrashGiveBackDecisionWritten,
    kCrashGiveBackOriginalWritten, kCrashGiveBackWordKept,      kCrashUndoAnswered,
};
