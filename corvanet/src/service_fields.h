// service_fields.h - the steps the card services share while they read a terminal's request: the
// positional fields one after the other, the amount, expiry, PIN block and keyed card number
// rules, the security code and collected prompts, the card range and issuer of the card, the
// Terminal record of the current establishment, and the fields of the log record in preparation
// (Module().logRecord[0]) that the services fill.
//
// Request fields: the positional fields of the variable part, in order, each ended by a NUL; a
// field missing at the end of the request reads as empty. Nothing is read past the bytes received
// or past the variable-part length. Amounts must be digits only.
//
// Thread-safety: under the module mutex (context, log record, current establishment).
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

struct AcquirerConfig;

namespace svc {

// Offsets of the main log record that the services write.
inline constexpr size_t kLogTerminalNumber = 9;
inline constexpr size_t kLogProcessingCode = 31;
inline constexpr size_t kLogAmount = 112;
inline constexpr size_t kLogInstalments = 130;
inline constexpr size_t kLogEntryMode = 194;

// The positional fields of the variable part, one after the other.
class FieldCursor {
public:
    FieldCursor(const uint8_t* request, size_t length);
    // The next field (empty once the request ends); *n its length.
    const char* Next(size_t* n);
    // Room of the field at f up to the end of the request (for the track parser); 1 for the empty
    // field given once the request has ended.
    size_t Room(const char* f) const;

private:
    const char* base_;
    size_t at_;
    size_t end_;
};

// At most room - 1 characters of value (n long) into out, then a zero.
void CopyText(char* out, size_t room, const char* value, size_t n);
// Sets the refusal text and 2-character code; returns 0.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* refusalCode);

// The log record in preparation and its fields.
uint8_t* LogMain();
void SetLogEntryMode(const char* mode);
// The context's and the log record's processing code.
void SetProcessingCode(const char* pc);
// The chip's entry mode (first 3 characters) when the card was read by chip, else fallback.
void ChipOrEntryMode(const char* fallback);
// Keyed entry: "791" when the chip's entry mode is "791", else "011".
void KeyedEntryMode();

// The security code ("CVV:"/"CSEG:") and the collected prompts ("CNFP") into the context.
void TakeSecurityAndPrompts();
// Amount field: 1 to 12 digits into Amount.
bool TakeAmount(const char* f, size_t n);
// PIN block, a leading "TDES:" dropped.
void TakePinBlock(const char* f, size_t n);
// Expiry MMYY (exactly 4 digits) stored as YYMM.
bool TakeExpiry(const char* f, size_t n);
// A keyed card number of 1 to 19 characters into CardData (wiped first).
bool TakeKeyedCard(const char* f, size_t n);

// The card range of the kind (card_data_checks.h FindCardRange) and its issuer become current;
// 0 when either is missing (*rangeFound tells which).
int SelectRangeAndIssuer(char kind, bool* rangeFound);
bool PrivateLabelIssuer();
// The Fininvest conversion option of the module configuration.
bool FininvestOption();
// Kind 1 swiped (issuer position 48), 2 keyed (46): 1 when the security code is accepted (or
// waived by a chip read when allowWaiver), else 0 with "Cartao exige CVC2"/"S2".
int CheckCvv(int kind, bool allowWaiver, char text[kRefusalTextSize], char code[3]);

// The current establishment's Terminal record (null without one) and its position p ('0'
// without a record).
const char* TerminalRecord();
char TerminalAt(int position);
// The current establishment's acquirer configuration (null without one).
const AcquirerConfig* EstablishmentConfig();
// The peripheral code preset to the configuration's typed-terminal kind, then "PERIFERICO:".
void TakeKeyedPeripheral();

}  // namespace svc
