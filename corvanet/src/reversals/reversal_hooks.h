// reversal_hooks.h - how the log recovery and the undo handling reach the reversal unit: recording
// a reversal (GravaDesfazimento: the reversal record, the 0420 to the host) and the reversal
// retry table (FindReversalRetry, AddReversalRetry).
//
// The reversal unit is not part of the module yet: until it is, the hooks in place record nothing
// (GravaDesfazimento answers 0, the retry table holds nothing and takes nothing). When it comes it
// puts its own functions here (SetReversalHooks at start-up); tests put recorders in place.
//
// Thread-safety: the hooks are called under the module mutex. SetReversalHooks is for start-up
// and tests, before the threads that call them run.
#pragma once

#include <cstdint>

struct ReversalHooks {
    // Records a reversal of the transaction (NSU, company code, date MMDD; the original's main
    // record and complement when the caller has them, else null: read from the log). 0, or the
    // log read error.
    int (*record)(const char* nsu, const char* company, const char* mmdd, const uint8_t* mainRecord,
                  const uint8_t* complement);
    // 1 with *index set when the retry table holds the reversal of that NSU, date and company
    // (per-company logs may give two companies the same NSU on one day), else 0.
    int (*findRetry)(const char* nsu, const char* mmdd, const char* company, int* index);
    // Adds a reversal to the retry table (establishment: company code; dueNow: send at the next
    // pass); 1 added, 0 table full.
    int (*addRetry)(const char* nsu, const char* mmdd, const char* establishment, int dueNow);
};

// The hooks in use.
const ReversalHooks& Reversals();
// Puts hooks in place; null puts the ones that record nothing back.
void SetReversalHooks(const ReversalHooks* hooks);
