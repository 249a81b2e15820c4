// crash_point.cpp - the crash points of the kill tests (see crash_point.h). NV_CRASH_POINTS is
// defined for this file alone when the build option of the same name is on.
#include "crash_point.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

void CrashPoint(const char* name)
{
#ifdef NV_CRASH_POINTS
    const char* wanted = std::getenv(kCrashPointVariable);
    if (wanted && name && std::strcmp(wanted, name) == 0) std::raise(SIGKILL);
#else
    (void)name;
#endif
}

void CrashPointOnce(const char* name, bool (*done)())
{
#ifdef NV_CRASH_POINTS
    const char* wanted = std::getenv(kCrashPointVariable);
    if (!wanted || !name || std::strcmp(wanted, name) != 0) return;
    for (int ms = 0; done && ms < 10000 && !done(); ++ms) usleep(1000);
    std::raise(SIGKILL);
#else
    (void)name;
    (void)done;
#endif
}

bool CrashPointsCompiledIn()
{
#ifdef NV_CRASH_POINTS
    return true;
#else
    return false;
#endif
}

int TestPassPeriodMs(const char* variable, int periodMs)
{
#ifdef NV_CRASH_POINTS
    const char* text = variable ? std::getenv(variable) : nullptr;
    if (!text || !*text) return periodMs;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end == '\0' && value > 0 && value < periodMs) return int(value);
#else
    (void)variable;
#endif
    return periodMs;
}
