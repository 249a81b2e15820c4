// reprint_service.h - the receipt reprint asked through the administrative services (transaction
// code 240, sub-code 26).
//
// Thread-safety: under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "request_routing.h"

// The reprint of the request's receipt: 1 when the reply was sent, 0 refused with text and code.
int TrataReimpressaoCupom(const uint8_t* request, size_t length, char text[kRefusalTextSize], char code[3]);
