// service_rules.h - the rules by which the transaction services of the two module builds differ.
//
// Both module programs run the same services; where the layout-L0502 build answers a terminal
// otherwise, the service asks the rule here instead of carrying a second copy of itself. The
// program's ModuleTraits record points at its layout's rules. Two more
// differences follow traits the module already has: the BIN replies name "FALL:0;" only in a build
// that reads EMV fall-back options (readsEmvFallbackOptions), and the advice of a card-declined
// transaction keeps its transmission record only in a build that retries an unanswered advice
// (adviceTimeoutRetries).
//
// Brand codes of the layout-L0502 build (the service-1 records of the BIN-query replies):
//   credit (GetCardBrandCode): the card's credit brand of the card-brand table when the table is
//     on and holds the card; else, with "BandeiraPadraoHabilitada" 1, IssuerBrandCode when it
//     gives 0 or more; else 3 for a "DINERS" issuer, 7 for issuer position 39 '1', by the range's
//     issuer code ("09" 7, "37"/"38" 12, "35" 1), 2 for a card number beginning with '5', else 0.
//   debit: "00001" for a voucher issuer (position 40 '1'); then the card's debit brand of the
//     table, else (with "BandeiraPadraoHabilitada" 1) IssuerBrandCode when it gives 0 or more;
//     otherwise the field keeps what it held.
// The card-brand table of this build is the bank module's (brand_table.h, lists 1 and 2), on when
// the start-up found it enabled (CorvanetModule::brandTableEnabled); the brand code that the
// services put into the log record's terminal-number field (AppendBrandCode) comes from it too.
//
// Thread-safety: the rule records are constant; the lookups run under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"  // kRefusalTextSize

struct ServiceRules {
    // Brand codes by GetCardBrandCode and IssuerBrandCode (the products database is not used).
    int32_t issuerBrandCodes;
    // The debit record's audit text names issuer position 30 ("SenhaEstorno").
    int32_t debitTraceShowsPassword;
    // The four-last-digits request of the service-1 records is not limited to kinds other than 2.
    int32_t lastFourEveryKind;
    // The debit record asks for the PIN by the issuer's PIN flag alone (IssuerRequiresPin of request_field_rules.h).
    int32_t debitPinByIssuerFlag;
    // The debit BIN reply adds the reply item "099XCNFP:1" after a prompt list.
    int32_t debitPromptMarker;
    // Room, in characters, of the debit BIN reply's capture list and of its second list (at most
    // kDebitListRoomMax).
    size_t debitCaptureListRoom;
    size_t debitSecondListRoom;
    // The refusal text of an expired card in the BIN query (code "V6").
    const char* expiredCardText;
    // Cancellations (code 35) of an issuer with position 30 '1' need the field "SNH:".
    int32_t cancellationPassword;
    // A request of internal code 9 goes to the host (else its service answered it).
    int32_t code9GoesToHost;
    // Before the host message: the chip AID's tags 5F34 and 9F0B kept in the context and the
    // card's product code recorded from the products database.
    int32_t aidTagsAndProductStep;
    // A transaction in state 135 may be reprinted (4 and 132 always).
    int32_t reprintsState135;
    // The 83 characters after the response code of the 'H' item of replies built from a log
    // record.
    char logReplyCodeFill;
    // AppendSemicolonField puts a ';' before the text also when the list already ends with one.
    int32_t semicolonAlways;
};

inline constexpr size_t kDebitListRoomMax = 600;

extern const ServiceRules kL0503ServiceRules;
extern const ServiceRules kL0502ServiceRules;

// The rules of the running module (the layout-L0503 rules without traits).
const ServiceRules& ModuleServiceRules();

// Issuer entry position of the cancellation password ("SenhaEstorno").
inline constexpr int kIssuerCancellationPassword = 30;

// The texts of the cancellation password.
inline constexpr char kTextCardNeedsPassword[] = "Cartao exige senha";
inline constexpr char kCodeCardNeedsPassword[] = "S2";
inline constexpr size_t kCancellationPasswordLength = 16;

// The brand code of the card in a list (kBrandCredit or kBrandDebit) of the build's card-brand
// table: the bank framework's table (layout L0502, loaded by the start-up) when the start-up found
// it enabled, else the module's own table when it is switched on. Negative when the table is off
// or does not hold the card.
int CardBrandTableCode(int list, const char* cardNumber);
// The brand code of an issuer code (2 digits, the card data for issuer "24"): -4 when the current
// establishment's issuer table has no such issuer, 0 for a code the table does not list.
int IssuerBrandCode(const char* issuerCode, const char* cardData);
// The fixed brand of a credit card when no table gives one: 3 "DINERS", 7 issuer position 39,
// by the range's issuer code ("09" 7, "37"/"38" 12, "35" 1), 2 a card number beginning with '5',
// else 0.
int CreditBrandFallback();
// The brand code of the current card for a credit record, as "%05d" into field (5 characters, no
// terminator). Returns the number written.
int GetCardBrandCode(char field[5]);
// The brand code of a debit record into field when one of its sources gives one; false leaves
// the field as it was.
bool GetDebitBrandCode(char field[5]);
// Code 35: the "SNH:" rule of the current issuer entry. 1 go on (the password, when asked, is the
// context's PIN block), 0 refused with "Cartao exige senha"/"S2" (missing, or not 16 hexadecimal
// characters).
int TakeCancellationPassword(size_t position, char text[kRefusalTextSize], char code[3]);
