// undo_reach_table.h - what a terminal's undo names and does, for every kind of record the
// transaction log holds, in every state and under every mark: one table, written from what the
// module is meant to do (not from its code), that the module's tests and the life model's judge
// both read.
//
// For each row:
//   - last: whether the record is taken as its terminal's last transaction - by the undo's search
//     of the log, by the terminal transaction table and by the start-up's map of each terminal's
//     last transaction. The module's own records (an establishment's opening 1, a table-load block
//     12, a reversal 8, an electronic-undo record 0x81) never are, though an opening and the
//     table-load blocks it asks for carry the terminal's id and NID: the undo looks past them to
//     the terminal's transaction before them;
//   - act: what the terminal's undo (its NID the record's NID + 1) does with it;
//   - after: the record's state once the undo has acted (a marked record stays marked);
//   - undoRecord: whether the undo writes the electronic-undo record (0x81) beside it;
//   - dayKept: whether its day stays reachable for the undo, while it is its terminal's last
//     transaction, after the running module passed midnights and after stops and starts of any
//     number of days: exactly the records the undo still acts on (it reverses them, or keeps its
//     word on them).
//
// A mark is the state 0x87 an approved cancellation leaves on the transaction it cancelled (its
// reference the cancellation's NSU). Byte 21 of the marked record's complement keeps its
// terminal's word: 2 while it still awaits it (a sale answered and not confirmed, or a
// pre-authorisation approved), the word itself once given under the mark (6 undone or not
// confirmed, 4 confirmed), 0 when it was marked once nothing was awaited any more.
//
// Both layouts (L0503 and L0502) follow the same table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace undoreach {

// What the terminal's undo does with the record.
enum class Act : uint8_t {
    kLooksPast,    // not the terminal's transaction: the undo looks past it
    kNoReply,      // sent, the host's answer still to come: no reply
    kReverse,      // a reversal goes on record, the record is undone, then "done"
    kHoldWord,     // marked while awaiting its word: the undo is kept on the record ("done"), and
                   // done should the cancellation end reversed
    kDoneAgain,    // undone by its terminal before: "done" again, nothing more reversed
    kDoneNothing,  // settled: "done", nothing changed
};

// The mark on the record (complement byte 21 with it).
enum class Mark : uint8_t {
    kNone,
    kAwaiting,   // 0x87, byte 21 = 2: marked while its terminal's word was still to come
    kSettled,    // 0x87, byte 21 = 0: marked once nothing was awaited
    kUndone,     // 0x87, byte 21 = 6: its terminal's undo or non-confirmation kept under the mark
    kConfirmed,  // 0x87, byte 21 = 4: its terminal's confirmation kept under the mark
};

// Record states.
inline constexpr uint8_t kSent = 1, kAnswered = 2, kFinished = 4, kFailed = 5, kUndone = 6, kOfflineStored = 33,
                         kOfflineToSend = 35, kPendingConfirmed = 132, kPendingNotConfirmed = 134, kMarked = 0x87,
                         kCreditUndone = 137;

// Codes the log holds.
inline constexpr uint8_t kOpening = 1, kReversal = 8, kTableLoad = 12, kPreauthSwiped = 16, kPreauthKeyed = 17,
                         kCapture = 25, kPreauthCancel = 26, kCaptureCancel = 27, kDebitSale = 32,
                         kDebitCancel = 35, kCreditSale = 48, kCreditCancel = 54, kKeyedCreditCancel = 55,
                         kCancelByNsu = 58, kElectronicUndo = 0x81, kCardDeclinedAdvice = 0x82,
                         kOfflineApproved = 0x83, kConsumerCredit = 160, kConsumerCreditCancel = 175,
                         kBillPayment = 64, kBillPaymentCancel = 65;

struct Row {
    const char* name;
    uint8_t code;
    uint8_t state;
    const char* response;  // the host's response code ("" none yet)
    Mark mark;
    bool last;
    Act act;
    uint8_t after;
    bool undoRecord;
    bool dayKept;
};

// The complement byte 21 of a row's record (0 without a mark).
inline constexpr uint8_t HeldWordOf(Mark m)
{
    return m == Mark::kAwaiting ? 2 : m == Mark::kUndone ? 6 : m == Mark::kConfirmed ? 4 : 0;
}

inline constexpr Row kRows[] = {
    // name                                     code                  state           resp  mark             last   act                after            undoRec dayKept
    // --- sales: their word is the confirmation (128) or the non-confirmation (129) -------------------------------------
    {"credit sale sent",                        kCreditSale,          kSent,          "",   Mark::kNone,     true,  Act::kNoReply,     kSent,           false, false},
    {"credit sale answered",                    kCreditSale,          kAnswered,      "00", Mark::kNone,     true,  Act::kReverse,     kUndone,         false, true},
    {"credit sale confirmed",                   kCreditSale,          kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"credit sale refused",                     kCreditSale,          kFinished,      "05", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"credit sale failed",                      kCreditSale,          kFailed,        "",   Mark::kNone,     true,  Act::kDoneNothing, kFailed,         false, false},
    {"credit sale not confirmed",               kCreditSale,          kUndone,        "00", Mark::kNone,     true,  Act::kDoneNothing, kUndone,         false, false},
    {"credit sale confirmed pending",           kCreditSale,          kPendingConfirmed, "00", Mark::kNone,  true,  Act::kDoneNothing, kPendingConfirmed, false, false},
    {"credit sale not confirmed pending",       kCreditSale,          kPendingNotConfirmed, "00", Mark::kNone, true, Act::kDoneNothing, kPendingNotConfirmed, false, false},
    {"credit sale marked awaiting its word",    kCreditSale,          kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    {"credit sale marked once confirmed",       kCreditSale,          kMarked,        "00", Mark::kSettled,  true,  Act::kDoneNothing, kMarked,         false, false},
    {"credit sale marked, its undo kept",       kCreditSale,          kMarked,        "00", Mark::kUndone,   true,  Act::kDoneNothing, kMarked,         false, false},
    {"credit sale marked, confirmation kept",   kCreditSale,          kMarked,        "00", Mark::kConfirmed, true, Act::kDoneNothing, kMarked,         false, false},
    {"debit sale answered",                     kDebitSale,           kAnswered,      "00", Mark::kNone,     true,  Act::kReverse,     kUndone,         false, true},
    {"debit sale confirmed",                    kDebitSale,           kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"debit sale marked awaiting its word",     kDebitSale,           kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    {"consumer credit answered",                kConsumerCredit,      kAnswered,      "00", Mark::kNone,     true,  Act::kReverse,     kUndone,         false, true},
    {"offline sale stored",                     kOfflineApproved,     kOfflineStored, "00", Mark::kNone,     true,  Act::kDoneNothing, kOfflineStored,  false, false},
    {"offline sale to send",                    kOfflineApproved,     kOfflineToSend, "00", Mark::kNone,     true,  Act::kDoneNothing, kOfflineToSend,  false, false},
    {"offline sale sent and answered",          kOfflineApproved,     kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"advice of a card-declined sale",          kCardDeclinedAdvice,  kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    // --- the pre-authorisation: finished at its answer; its undo or non-confirmation still reverses it ------------------
    {"pre-authorisation sent",                  kPreauthSwiped,       kSent,          "",   Mark::kNone,     true,  Act::kNoReply,     kSent,           false, false},
    {"pre-authorisation approved",              kPreauthSwiped,       kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"keyed pre-authorisation approved",        kPreauthKeyed,        kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"pre-authorisation refused",               kPreauthSwiped,       kFinished,      "05", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"pre-authorisation not confirmed",         kPreauthSwiped,       kUndone,        "00", Mark::kNone,     true,  Act::kDoneNothing, kUndone,         false, false},
    {"pre-authorisation undone",                kPreauthSwiped,       kCreditUndone,  "00", Mark::kNone,     true,  Act::kDoneAgain,   kCreditUndone,   false, false},
    {"pre-authorisation marked awaiting its word", kPreauthSwiped,    kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    {"keyed pre-authorisation marked awaiting", kPreauthKeyed,        kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    {"pre-authorisation marked by an older run", kPreauthSwiped,      kMarked,        "00", Mark::kSettled,  true,  Act::kDoneNothing, kMarked,         false, false},
    {"pre-authorisation marked, its undo kept", kPreauthSwiped,       kMarked,        "00", Mark::kUndone,   true,  Act::kDoneNothing, kMarked,         false, false},
    // --- the capture of a pre-authorisation: confirmed like a sale --------------------------------------------------------
    {"capture answered",                        kCapture,             kAnswered,      "00", Mark::kNone,     true,  Act::kReverse,     kUndone,         false, true},
    {"capture confirmed",                       kCapture,             kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"capture marked awaiting its word",        kCapture,             kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    // --- cancellations: finished at their answer; an approved one is reversed by its terminal's undo ---------------------
    {"cancellation by NSU sent",                kCancelByNsu,         kSent,          "",   Mark::kNone,     true,  Act::kNoReply,     kSent,           false, false},
    {"cancellation by NSU approved",            kCancelByNsu,         kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"cancellation by NSU refused",             kCancelByNsu,         kFinished,      "05", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"cancellation by NSU not confirmed",       kCancelByNsu,         kUndone,        "00", Mark::kNone,     true,  Act::kDoneNothing, kUndone,         false, false},
    {"cancellation by NSU undone",              kCancelByNsu,         kCreditUndone,  "00", Mark::kNone,     true,  Act::kDoneAgain,   kCreditUndone,   false, false},
    {"cancellation by NSU failed",              kCancelByNsu,         kFailed,        "",   Mark::kNone,     true,  Act::kDoneNothing, kFailed,         false, false},
    {"debit cancellation approved",             kDebitCancel,         kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"credit cancellation approved",            kCreditCancel,        kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"keyed credit cancellation approved",      kKeyedCreditCancel,   kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"pre-authorisation cancellation approved", kPreauthCancel,       kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"pre-authorisation cancellation refused",  kPreauthCancel,       kFinished,      "05", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"pre-authorisation cancellation undone",   kPreauthCancel,       kCreditUndone,  "00", Mark::kNone,     true,  Act::kDoneAgain,   kCreditUndone,   false, false},
    {"capture cancellation approved",           kCaptureCancel,       kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"consumer credit cancellation approved",   kConsumerCreditCancel, kFinished,     "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    // --- the bill paid by debit card and its cancellation (a 0400 as the others) ---------------------------------------
    {"bill payment answered",                   kBillPayment,         kAnswered,      "00", Mark::kNone,     true,  Act::kReverse,     kUndone,         false, true},
    {"bill payment confirmed",                  kBillPayment,         kFinished,      "00", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"bill payment marked awaiting its word",   kBillPayment,         kMarked,        "00", Mark::kAwaiting, true,  Act::kHoldWord,    kMarked,         false, true},
    {"bill payment's cancellation approved",    kBillPaymentCancel,   kFinished,      "00", Mark::kNone,     true,  Act::kReverse,     kCreditUndone,   true,  true},
    {"bill payment's cancellation refused",     kBillPaymentCancel,   kFinished,      "05", Mark::kNone,     true,  Act::kDoneNothing, kFinished,       false, false},
    {"bill payment's cancellation not confirmed", kBillPaymentCancel, kUndone,        "00", Mark::kNone,     true,  Act::kDoneNothing, kUndone,         false, false},
    {"bill payment's cancellation undone",      kBillPaymentCancel,   kCreditUndone,  "00", Mark::kNone,     true,  Act::kDoneAgain,   kCreditUndone,   false, false},
    // --- the module's own records --------------------------------------------------------------------------------------
    {"opening sent",                            kOpening,             kSent,          "",   Mark::kNone,     false, Act::kLooksPast,   kSent,           false, false},
    {"opening answered",                        kOpening,             kFinished,      "00", Mark::kNone,     false, Act::kLooksPast,   kFinished,       false, false},
    {"table-load block sent",                   kTableLoad,           kSent,          "",   Mark::kNone,     false, Act::kLooksPast,   kSent,           false, false},
    {"table-load block answered",               kTableLoad,           kFinished,      "00", Mark::kNone,     false, Act::kLooksPast,   kFinished,       false, false},
    {"table-load block failed",                 kTableLoad,           kFailed,        "",   Mark::kNone,     false, Act::kLooksPast,   kFailed,         false, false},
    {"reversal owed",                           kReversal,            kSent,          "",   Mark::kNone,     false, Act::kLooksPast,   kSent,           false, false},
    {"reversal answered",                       kReversal,            kFinished,      "00", Mark::kNone,     false, Act::kLooksPast,   kFinished,       false, false},
    {"reversal failed",                         kReversal,            kFailed,        "",   Mark::kNone,     false, Act::kLooksPast,   kFailed,         false, false},
    {"electronic-undo record",                  kElectronicUndo,      kFinished,      "00", Mark::kNone,     false, Act::kLooksPast,   kFinished,       false, false},
};

inline constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

}  // namespace undoreach
