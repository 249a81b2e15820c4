// nv_thread_local.h - the runtime's own per-thread record.
//
// Each thread reaches its NV_THREAD_LOCAL through one process-wide slot. Threads started by the
// runtime keep the record on their own stack for their whole life; threads the runtime did not
// start (the main thread, foreign threads) get records from a static pool of 8, handed out in
// order and never returned; once the pool is used up such threads get none, and callers fall
// back (trace dispatch puts a temporary record into the slot for the duration of one dispatch).
//
// Thread-safety: every function acts on the calling thread's own slot; the pool counter is atomic.
#pragma once

#include <cstdint>

#include "nv_result.h"

struct NV_TRACE_CONTEXT;
struct NV_THREAD_REC;

struct NV_CLEANUP_LINK {
    NV_CLEANUP_LINK* next;
    NV_CLEANUP_LINK* prev;
};

enum {
    NV_THREAD_STATE_FOREIGN = 0,   // a thread the runtime did not start
    NV_THREAD_STATE_STARTUP = 1,   // the thread that ran the runtime's start-up
    NV_THREAD_STATE_ENTRY = 2,     // a runtime thread running its entry
    NV_THREAD_STATE_HOOK = 3,      // a runtime thread running through the creation hook
};

struct NV_THREAD_LOCAL {
    NV_THREAD_REC* thread;         // null for threads the runtime did not start
    NV_TRACE_CONTEXT* traceTop;    // top of the trace-context stack
    int32_t traceBusy;             // trace-dispatch busy flag
    void* hookContext[2];
    int32_t state;
    NV_CLEANUP_LINK cleanup;       // circular list head of clean-up entries
    void* reserved[2];
};

enum { NV_THREAD_LOCAL_POOL = 8 };

// The calling thread's record; with create set and none present, a pooled record is attached
// (state 0) while the pool lasts. Null when the runtime slot is missing or the pool is used up.
NV_THREAD_LOCAL* NV_TraceGetThreadState(int create);

// Put a record into (or, with null, clear) the calling thread's slot. 11 when the runtime slot
// is missing.
NV_RESULT NV_ThreadLocalSetSlot(NV_THREAD_LOCAL* record);

// Status of the runtime's slot: 0 usable, 11 (NV_EAGAIN) none could be had. The slot is a
// compiler thread_local here and is always there; tests set another status to reach the
// fall-back paths that the callers keep.
NV_RESULT NV_ThreadLocalSlotStatus();
void NV_ThreadLocalSetSlotStatusForTest(NV_RESULT status);

// Hand out the next pooled record (state 0, empty clean-up list), or null once the pool is used.
NV_THREAD_LOCAL* NV_ThreadLocalFromPool();
// Tests: how many pooled records have been handed out.
int NV_ThreadLocalPoolUsed();
