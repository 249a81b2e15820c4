// run_once.h - the framework's run-once guard: a set-up step that runs once per process and,
// unlike a plain call-once, runs again on a later call when it failed.
//
// The flag is a 32-bit word in static storage, 0 before the first call:
//   0 not run (or the last run failed), 1 running, 2 done.
// RunOnce with flag 0 takes it to 1, runs the callback and leaves 2 when the callback returned
// 0, or 0 again when it failed; it returns the callback's result. A caller that finds 1 polls
// every 10 ms until the runner is finished and then looks again (so it runs the callback itself
// when that run failed). With flag 2 it returns 0 at once.
//
// Thread-safety: any thread may call RunOnce on the same flag; the flag is read and changed with
// atomic operations, and whatever the callback wrote before it returned 0 is visible to every
// caller that gets 0 from the done flag. The callback must not call RunOnce on its own flag (it
// would wait for itself).
#pragma once

#include <cstdint>

enum : int32_t {
    kRunOnceNotRun = 0,
    kRunOnceRunning = 1,
    kRunOnceDone = 2,
};

typedef int (*RunOnceFn)(void* userData);

int RunOnce(int32_t* flag, RunOnceFn callback, void* userData);
