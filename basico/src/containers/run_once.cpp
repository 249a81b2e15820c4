// run_once.cpp - the run-once guard (see run_once.h).
#include "run_once.h"

#include "nv_thread_local.h"

namespace {

// Guards a set-up callback with one atomic word: the thread that wins the compare-exchange runs
// it, while the others sleep and look again.
const uint32_t kPollMs = 10;

}  // namespace

int RunOnce(int32_t* flag, RunOnceFn callback, void* userData)
{
    if (!flag || !callback) return -1;
    for (;;) {
        int32_t seen = __atomic_load_n(flag, __ATOMIC_ACQUIRE);
        if (seen == kRunOnceDone) return 0;
        if (seen == kRunOnceNotRun) {
            // When two threads both saw 0, just one exchange succeeds; the loser goes back and
            // reads the flag afresh.
            if (!__atomic_compare_exchange_n(flag, &seen, kRunOnceRunning, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;
            int result = callback(userData);
            __atomic_store_n(flag, result == 0 ? kRunOnceDone : kRunOnceNotRun, __ATOMIC_RELEASE);
            return result;
        }
        NV_Sleep(kPollMs);
    }
}
