// service_fields.h - the pieces every card service of the dispatcher shares (inside the corvanet
// library only): the positional fields of a request, the refusal, the common fields taken into
// the transaction context (amount, PIN block, instalments, keyed card, expiry, fee), the
// processing code and entry mode of the log record in preparation, the Terminal record of the
// current establishment, the card range and issuer selection and the security-code check.
//
// Request fields: the positional fields of the variable part, in order, each ended by a NUL; a
// field missing at the end of the request reads as empty. Nothing is read past the bytes received
// or past the variable-part length. Every value is cut to its context field.
//
// Thread-safety: under the module mutex, like the services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_cursor.h"
#include "request_routing.h"

namespace svc {

// Main log-record offsets the services write.
inline constexpr size_t kLogOffsetTerminalNumber = 9;
inline constexpr size_t kLogOffsetProcessingCode = 31;
inline constexpr size_t kLogOffsetAmount = 112;
inline constexpr size_t kLogOffsetInstalments = 130;
inline constexpr size_t kLogOffsetPreDated = 141;
inline constexpr size_t kLogOffsetEntryMode = 194;
// Complement offset of the issuer-24 product digits.
inline constexpr size_t kComplementProductDigits = 77;

// The positional fields of the variable part, one after the other (request_cursor.h).
using FieldCursor = RequestCursor;

// At most room - 1 characters of the value, and a zero.
inline void CopyText(char* out, size_t room, const char* value, size_t n)
{
    CopyFieldText(out, room, value, n);
}
// The refusal: text and 2-character code; returns 0.
int Refuse(char text[kRefusalTextSize], char code[3], const char* why, const char* c);

// The log records in preparation.
uint8_t* LogMain();
uint8_t* LogComplement();
void SetLogEntryMode(const char* mode);
// The chip's entry mode (first 3 characters) when the card was read by chip, else fallback.
void ChipOrEntryMode(const char* fallback);
// Keyed entry: "791" when the chip's entry mode is "791", else "011".
void KeyedEntryMode();
// Processing code into the context and the log record.
void SetProcessingCode(const char* pc);
// The context's amount into the log record's amount field.
void AmountToLog();
// The brand code of the list (1 credit, 2 debit) for the card into the log record's terminal-number
// field (credit_services.h AppendBrandCode).
void BrandCodeToLog(int list);
// The issuer-24 product digits of the current issuer and the card into the complement, when known.
void ProductDigitsToComplement();

// The security code ("CVV:"/"CSEG:") and the collected prompts of the request.
void TakeSecurityAndPrompts();
// Amount: 1 to 12 digits.
bool TakeAmount(const char* f, size_t n);
// PIN block, without a leading "TDES:".
void TakePinBlock(const char* f, size_t n);
// Expiry MMYY (exactly 4 digits) stored as YYMM.
bool TakeExpiry(const char* f, size_t n);
// A keyed card number of 1 to 19 characters.
bool TakeKeyedCard(const char* f, size_t n);
// Instalments: 1 or 2 digits (empty only when allowEmpty).
bool TakeInstalments(const char* f, size_t n, bool allowEmpty);
int InstalmentCount();
// Fee value: at most 12 digits.
bool TakeFee(const char* f, size_t n);
// The reference field: kept as the second amount when 1 to 9 characters long.
void TakeReference(const char* f, size_t n);

// The current establishment's Terminal record: position p ('0' without a record), a text of
// width characters ('0's without a record) and a 2-digit number (0 without a record).
char TerminalAt(int position);
void TerminalText(int position, size_t width, char* out);
int TerminalTwoDigits(int position);
// The context's amount within the 12-digit minimum at position and the maximum behind it.
bool AmountWithinTerminalLimits(int position);

// The card range of the kind (card_data_checks.h FindCardRange) and its issuer become current;
// 0 when either is missing (*rangeFound tells which).
int SelectRangeAndIssuer(char kind, bool* rangeFound);
// The same with a range already found (null: none, nothing becomes current).
int SelectRangeAndIssuer(const char* range);
// Unless allowWaiver and the chip waived it, the security code of the kind must be there: else
// "Cartao exige CVC2"/"S2".
int CheckCvv(int kind, bool allowWaiver, char text[kRefusalTextSize], char code[3]);

}  // namespace svc
