// reversal_hooks.cpp - the reversal hooks that hold until the reversal unit puts its own in place.
#include "reversal_hooks.h"

namespace {

// GravaDesfazimento: the reversal record and its 0420 come with the reversal unit; nothing is
// recorded or sent yet.
int RecordNothing(const char*, const char*, const char*, const uint8_t*, const uint8_t*)
{
    return 0;
}

// The retry table comes with the reversal unit: it holds nothing and takes nothing yet.
int FindNothing(const char*, const char*, const char*, int* index)
{
    if (index) *index = -1;
    return 0;
}

int AddNothing(const char*, const char*, const char*, int)
{
    return 0;
}

const ReversalHooks kNone = {RecordNothing, FindNothing, AddNothing};
const ReversalHooks* g_hooks = nullptr;

}  // namespace

const ReversalHooks& Reversals()
{
    return g_hooks ? *g_hooks : kNone;
}

void SetReversalHooks(const ReversalHooks* hooks)
{
    g_hooks = hooks;
}
