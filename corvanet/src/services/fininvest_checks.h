// fininvest_checks.h - the private-label (Fininvest) conversion of credit transactions, used by
// the credit services after their own checks.
//
// The option is [<section>] ConverteCreditoEmFininvest of "config/tarvocfg.ini", read at start
// by LoadFininvestOption (module_config.h) into ModuleConfig::creditConversion. A private-label
// issuer is one whose issuer record has '1' at position 39. The private-label limits come from the
// establishment's credit block (module_config.h): installments at 88 (2 digits), the maximum
// amount at 91 (12 digits), the plan codes with and without interest at 104 and 107 (2
// characters, empty when not configured).
//
// Internal codes of the credit services: 48 ('0'), 50 ('2'), 56 ('8') and 57 ('9') are sales; 54
// ('6') and 55 ('7') cancellations.
//
// Thread-safety: under the module mutex (context, current establishment and issuer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

inline constexpr uint8_t kFininvestSingle = 160;
inline constexpr uint8_t kFininvestInstalments = 162;
inline constexpr uint8_t kFininvestCancel = 175;

// The option is on and the current issuer is a private-label one.
int IsFininvestConversionOn();
// 1 when the amount does not exceed the limit (both right-aligned in 12 digits); an empty limit
// passes.
int IsAmountWithinLimit(const char* amount, const char* limit);
// The conversion after a credit service's checks: 1 go on (*internalCode may change), 0 refused
// with text and code.
int ConvertCreditToFininvest(uint8_t* internalCode, char text[kRefusalTextSize], char code[3]);
// A credit cancellation of a private-label sale: code 175, processing code "009000".
void SetFininvestCancelCode(uint8_t* internalCode);
