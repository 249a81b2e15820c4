// nv_fuzz_check.h - the checks of the fuzz targets: a broken expectation stops the run at once
// (a trap, which libFuzzer reports as a crash with the input that caused it).
#pragma once

#include <cstddef>
#include <cstring>

[[noreturn]] inline void Fail()
{
    __builtin_trap();
}

inline void Require(bool condition)
{
    if (!condition) Fail();
}

// A text field of the module's records ends inside its array.
template <size_t N>
void Terminated(const char (&field)[N])
{
    Require(strnlen(field, N) < N);
}
