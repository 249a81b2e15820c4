// request_field_rules.h - where a host layout's request fields and EMV tag exchange differ from
// the layout-L0503 ones: the records the layouts' ModuleTraits name (requestFields), and the few
// operations of those rules that other units call.
//
// The builders, the field-47/48 texts, the service-code and PIN decisions and the "R11"/"R21"
// reply items are one code each; where a layout goes its own way they read the rule here. The
// layout-L0503 rules have every switch 0; a program without traits (most unit tests) follows them.
//
// The layout-L0502 scheme of EMV tags: "R21" (BIN query) and "R11" (authorisation answer) ask
// the terminal for the tags 9F33, 5F24, 9F0B (and 8F under the company's TraceTagEmv) beside the
// AID's own tag list; the next request's field 55 carries the chip data without those tags
// unless the AID lists them, field 23 takes the PAN sequence number from tag 5F34 (which leaves
// the chip data), and field 47 "025" of a chip voucher sale takes tag 9F0B's value.
//
// Thread-safety: the records are constant; the operations run under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostMessageTables;

// The field-47 text limits of one message: the whole text and one piece of it (0: the
// layout-L0503 limits, the field's own 999 characters).
struct Bit47Limits {
    uint16_t whole;
    uint16_t piece;
};

struct RequestFieldRules {
    // The layout's request and confirmation tables.
    const HostMessageTables& (*tables)();
    // Field 55 strips the tags the AID does not list, field 23 takes 5F34 out of the chip data,
    // "R11" and "R21" ask the terminal for the stripped tags.
    int32_t chipTagRules;
    // The PIN is required when the issuer's PIN flag (byte 36) is not '0': a magnetic-stripe
    // request without PIN block is refused with 11, a chip one leaves field 52 out.
    int32_t pinByIssuerFlag;
    // The track-2 service code is never replaced by "101" for a short track.
    int32_t keepsServiceCode;
    // Field 48's 3-character security-code area holds the code's first characters whatever the
    // issuer's security-code flag (byte 52) says.
    int32_t plainSecurityArea;
    // Field 47: the second-GAC piece only with response code "00"; "025" of a chip voucher sale
    // from tag 9F0B of the chip data; no security-code sub-field "030".
    int32_t approvedSecondGacOnly;
    int32_t voucher025FromChip;
    int32_t noSecurityCodeSubField;
    // Field 47 of the 0420 reversal, of the 0610 probe answer and of the other requests.
    Bit47Limits reversalBit47;
    Bit47Limits probeBit47;
    Bit47Limits requestBit47;
};

// The rules of each layout.
extern const RequestFieldRules kL0503RequestFieldRules;
extern const RequestFieldRules kL0502RequestFieldRules;

// The rules of the running program: its traits' record, the layout-L0503 rules without traits.
const RequestFieldRules& LayoutRequestRules();

// The layout-L0502 PIN rule: the current issuer entry's PIN flag (byte 36) is not '0'. (The
// one-argument IssuerRequiresPin of card_protection.h is the layout-L0503 rule.)
bool IssuerRequiresPin();
