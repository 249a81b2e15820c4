// pending_steps.h - the steps of the bank module whose units come later: the handling of a host
// answer. Each is a named step that does as little as the module can do without its unit; the
// unit replaces the body.
//
// Thread-safety: all are called with the module mutex held.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trn_requests.h"

// Splits and matches one host answer. Until the answer parser exists answers are dropped.
void trata_msg_host(const uint8_t* message, uint16_t length);
