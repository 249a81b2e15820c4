// chip_results.h - the chip results that a terminal reports in a request: the "CSEG:" text
// and the registers of the "DPCHIP:" text, read into the request context (context.h).
//
// "DPCHIP:" text: a run of registers, each an optional ';', a 2-digit register number, a 3-digit
// length and that many bytes of data. Register 01 or 02 holds the chip data (02 also kept as its
// copy), 03, 04 and 05 the flags of the chip's decision; any other number is skipped. A register
// whose header is not digits or whose length passes the end of the text ends the walk: what was
// read before it counts. A byte of a register is read only when the register is that long.
//
// Chip data are card data: the debug output shows register numbers and lengths, never bytes.
//
// Thread-safety: module-wide areas, under the module mutex.
#pragma once

#include <cstddef>
#include <cstdint>

// The "CSEG:" text (up to 10 characters, to the first ';') into the request context, then
// ParamsEMV. Returns what ParamsEMV returns.
int read_chip_results(const uint8_t* request, size_t size);

// The "DPCHIP:" text of the request (size bytes, header included) into the request context: chip
// data, flag text, PAN sequence, reason, approver, register-02 copy and register-03 prefix; chip
// flag 1, entry mode '1'; in the request's main record the chip flag (byte 591) and the
// signature-line flag (byte 100). 1 when the text was found and not empty, else 0 (nothing
// changed).
int ParamsEMV(const uint8_t* request, size_t size);
