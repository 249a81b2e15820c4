// gwp_assert.cpp - report of a failed check, then abort.
#include "gwp_assert.h"

#include <cstdio>
#include <cstdlib>

void GWP_AssertFail(const char* expression, const char* unit, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, unit, line);
    std::fflush(stderr);
    std::abort();
}
