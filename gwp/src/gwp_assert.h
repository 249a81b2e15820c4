// gwp_assert.h - the library's check of impossible states.
//
// A failed check is a programming error, not bad input: it writes the expression and the unit
// to standard error and ends the process. Input from a peer never reaches one of these.
#pragma once

[[noreturn]] void GWP_AssertFail(const char* expression, const char* unit, int line);

#define GWP_ASSERT(expr, unit) \
    ((expr) ? static_cast<void>(0) : GWP_AssertFail(#expr, (unit), __LINE__))
