// nv_sync.cpp - mutex kinds, semaphores and the wait on them, condition variables (native and
// emulated), time-outs and reader-writer locks.
#include "nv_sync.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <sched.h>

#include "nv_atomic.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"

namespace {

const char kCtx[] = "nvpr/process";

// Tags stored in a handle when it is created and read back by NV_HandleWait to choose the matching
// wait. A zeroed record carries 0, which matches neither tag and is refused with NV_EINVAL.
enum : int32_t { kTypeSemaphore = 1, kTypeProcessMutex = 2 };

// ---- Clock helpers ------------------------------------------------------------------------

NV_RESULT MonotonicNow(struct timespec* ts)
{
    if (nv_sys.clock_gettime(CLOCK_MONOTONIC, ts) != 0) return NV_LIBC_FAIL(kCtx, "clock_gettime", errno);
    return NV_SUCCESS;
}

// Turns a relative time-out into an absolute point on the monotonic clock, so a wait that is woken
// early can resume with the same deadline instead of starting its time again. The result may only
// be used with waits that measure against CLOCK_MONOTONIC.
NV_RESULT DeadlineAfter(int32_t ms, struct timespec* deadline)
{
    NV_RESULT rc = MonotonicNow(deadline);
    if (rc != NV_SUCCESS) return rc;
    deadline->tv_sec += ms / 1000;
    deadline->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, since both parts are below a second. With 10.7 s on the clock and ms =
    // 2500, the seconds become 12 and the nanoseconds 700000000 + 500000000 = 1200000000, which
    // normalises to 13 s and 200000000 ns. The pthread calls reject a tv_nsec of a full second or
    // more.
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec += 1;
        deadline->tv_nsec -= 1000000000L;
    }
    return NV_SUCCESS;
}

// A lock used the wrong way (an error-checking mutex locked again by its owner).
void ReportLockMisuse(const char* file, int line)
{
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, top ? &top->part : nullptr, kCtx, "", file, line, 30};
    NV_TraceDispatch(&msg);
}

// ---- Semaphores and the process mutex object ----------------------------------------------

NV_RESULT SemaphoreWait(NV_SEMAPHORE_REC* s, int32_t ms, NV_RESULT timeoutResult)
{
    struct timespec deadline;
    // Taken before the lock, so time spent getting s->lock counts against the limit. The deadline
    // stays unset for ms <= 0, and the loop below reads it for positive values only.
    if (ms > 0) {
        NV_RESULT rc = DeadlineAfter(ms, &deadline);
        if (rc != NV_SUCCESS) return rc;
    }
    pthread_mutex_lock(&s->lock);
    // The count is tested again after each wake, because a condition wait can return without a
    // post and another thread may have taken the unit first.
    while (s->count == 0) {
        if (ms == 0) {
            pthread_mutex_unlock(&s->lock);
            return timeoutResult;
        }
        int rc = ms < 0 ? pthread_cond_wait(&s->posted, &s->lock)
                        : pthread_cond_timedwait(&s->posted, &s->lock, &deadline);
        // A post can arrive just as the time runs out. If the count is no longer 0 the unit is
        // taken and the wait succeeds, despite the ETIMEDOUT.
        if (rc == ETIMEDOUT && s->count == 0) {
            pthread_mutex_unlock(&s->lock);
            return timeoutResult;
        }
    }
    --s->count;
    pthread_mutex_unlock(&s->lock);
    return NV_SUCCESS;
}

// Same meaning of ms as in SemaphoreWait. Both NV_SUCCESS and NV_ABANDONED mean that the caller
// now owns the mutex and must unlock it; with other results it does not.
NV_RESULT ProcessMutexWait(NV_PROCESS_MUTEX* m, int32_t ms, NV_RESULT timeoutResult)
{
    int rc;
    if (ms < 0) {
        rc = pthread_mutex_lock(&m->mutex);
    } else if (ms == 0) {
        rc = pthread_mutex_trylock(&m->mutex);
    } else {
        struct timespec deadline;
        NV_RESULT r = DeadlineAfter(ms, &deadline);
        if (r != NV_SUCCESS) return r;
        // The clock is named explicitly because the plain timed lock measures against the realtime
        // clock, where a monotonic deadline would have no meaning.
        rc = pthread_mutex_clocklock(&m->mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
    case 0:
        return NV_SUCCESS;
    case EBUSY:
    case ETIMEDOUT:
        return timeoutResult;
    // A robust mutex that is unlocked without having been marked consistent becomes permanently
    // unusable, and later locks fail with ENOTRECOVERABLE. Marking it here keeps it working for
    // the threads that follow.
    case EOWNERDEAD:
        // The owner ended while holding it: the caller holds it now and may repair what it guards.
        pthread_mutex_consistent(&m->mutex);
        NV_TraceLibcError(30, kCtx, "pthread_mutex_lock", EOWNERDEAD, __FILE__, __LINE__);
        return NV_ABANDONED;
    default: {
        NV_RESULT r = NV_LIBC_FAIL(kCtx, "pthread_mutex_lock", rc);
        // Guarantees that a failed lock is not reported as success, even if the errno value were
        // translated to NV_SUCCESS.
        return r != NV_SUCCESS ? r : NV_ERROR_GENERIC;
    }
    }
}

// Builds a recursive, robust mutex: the owner may lock it again if it unlocks as often, and a
// waiter learns of an owner that ended while holding it. The caller owns the record and gives it
// back through ProcessMutexClose.
NV_RESULT ProcessMutexCreate(NV_PROCESS_MUTEX** out)
{
    auto* m = static_cast<NV_PROCESS_MUTEX*>(NV_MemMallocZero(sizeof(NV_PROCESS_MUTEX)));
    if (!m) return NV_ENOMEM;
    m->type = kTypeProcessMutex;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&m->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        NV_MemFree(m);
        return NV_LIBC_FAIL(kCtx, "pthread_mutex_init", rc);
    }
    *out = m;
    return NV_SUCCESS;
}

// If the destroy fails, for instance because the mutex is still locked, the record is kept, so the
// handle stays valid and the close can be repeated.
NV_RESULT ProcessMutexClose(NV_PROCESS_MUTEX* m)
{
    int rc = pthread_mutex_destroy(&m->mutex);
    if (rc != 0) return NV_LIBC_FAIL(kCtx, "pthread_mutex_destroy", rc);
    NV_MemFree(m);
    return NV_SUCCESS;
}

// ---- Mutex kinds --------------------------------------------------------------------------

int32_t KindOf(NV_MUTEX_OBJ* b)
{
    return __atomic_load_n(&b->kind, __ATOMIC_ACQUIRE);
}

// The mutex is recursive for the error-checking kind too. That kind depends on the owner getting
// through a second lock, so that it can then find the held mark and report the misuse.
NV_RESULT CsInit(pthread_mutex_t* cs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(cs, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) return NV_LIBC_FAIL(kCtx, "pthread_mutex_init", rc);
    return NV_SUCCESS;
}

// The one-time set-up of a zeroed block, serialised by its spin word.
NV_RESULT LazyInit(NV_MUTEX_OBJ* b)
{
    NV_RESULT rc = NV_SpinLock(&b->spin);
    if (rc != NV_SUCCESS) return rc;
    NV_RESULT init = NV_SUCCESS;
    // Checked again under the spin word: of two threads that both saw NONE, the second finds the
    // kind already set and must not initialise a mutex that may be locked by now.
    if (KindOf(b) == NV_MUTEX_KIND_NONE) {
        init = CsInit(&b->cs);
        // Published last, after cs is complete, since other threads read the kind without taking
        // the spin word.
        if (init == NV_SUCCESS) __atomic_store_n(&b->kind, NV_MUTEX_KIND_CS, __ATOMIC_RELEASE);
    }
    rc = NV_SpinUnlock(&b->spin);
    return init != NV_SUCCESS ? init : rc;
}

}  // namespace

// The word has two valid values, 0 for free and 1 for held; another value means it is not a spin
// lock and gives NV_EINVAL. The compare-exchange takes the new value before the expected one.
NV_RESULT NV_SpinTryLock(volatile int32_t* word)
{
    if (!word) return NV_EINVAL;
    int32_t was = NV_AtomicCompareExchange(word, 1, 0);
    if (was == 0) return NV_SUCCESS;
    return was == 1 ? NV_EBUSY : NV_EINVAL;
}

// Waits without a limit and does not recognise its owner, so a thread that locks the same word
// twice waits for itself.
NV_RESULT NV_SpinLock(volatile int32_t* word)
{
    if (!word) return NV_EINVAL;
    for (unsigned retry = 0;; ++retry) {
        int32_t was = NV_AtomicCompareExchange(word, 1, 0);
        if (was == 0) return NV_SUCCESS;
        if (was != 1) return NV_EINVAL;
        // The first ten failed attempts just yield, which suits short holds. After that each retry
        // sleeps 1 ms, so a long hold does not keep a processor busy.
        if (retry < 10) {
            sched_yield();
        } else {
            struct timespec ms = {0, 1000000L};
            nv_sys.nanosleep(&ms, nullptr);
        }
    }
}

// The exchange shows what the word held: unlocking a free word leaves it at 0 and returns
// NV_EINVAL. Who took the lock is not recorded, so the check covers the state and not the owner.
NV_RESULT NV_SpinUnlock(volatile int32_t* word)
{
    if (!word) return NV_EINVAL;
    return NV_AtomicExchange(word, 0) == 1 ? NV_SUCCESS : NV_EINVAL;
}

// The common wait behind semaphores and process mutexes. The tag in the handle decides which
// record it really is, so it must have been set by the matching create function.
NV_RESULT NV_HandleWait(int32_t ms, NV_WAIT_OBJECT* handle, NV_RESULT timeoutResult)
{
    if (!handle) return NV_EINVAL;
    switch (handle->type) {
    case kTypeSemaphore:
        return SemaphoreWait(static_cast<NV_SEMAPHORE_REC*>(handle), ms, timeoutResult);
    case kTypeProcessMutex:
        return ProcessMutexWait(static_cast<NV_PROCESS_MUTEX*>(handle), ms, timeoutResult);
    default:
        return NV_EINVAL;
    }
}

// Prepares caller-owned memory, whatever it held before, and must finish before other threads see
// the block, as the kind is written without atomics here. Without flags the result is a recursive
// critical section. NV_MUTEX_PROCESS is tested first, so it wins over NV_MUTEX_SPIN when both are
// set.
NV_RESULT NV_MutexObjInit(NV_MUTEX_OBJ* block, int32_t flags)
{
    std::memset(block, 0, sizeof *block);
    block->flags = flags;
    // Error checking relies on the held mark beside cs, which the process and spin kinds do not
    // use. The combination is refused, and the block is marked so that later calls on it return
    // NV_EINVAL.
    if ((flags & NV_MUTEX_ERRORCHECK) && (flags & (NV_MUTEX_PROCESS | NV_MUTEX_SPIN))) {
        block->kind = NV_MUTEX_KIND_UNUSABLE;
        return NV_ENOSYS;
    }
    if (flags & NV_MUTEX_PROCESS) {
        NV_RESULT rc = ProcessMutexCreate(&block->object);
        block->kind = rc == NV_SUCCESS ? NV_MUTEX_KIND_OBJECT : NV_MUTEX_KIND_UNUSABLE;
        return rc;
    }
    if (flags & NV_MUTEX_SPIN) {
        block->kind = NV_MUTEX_KIND_SPIN;
        return NV_SUCCESS;
    }
    NV_RESULT rc = CsInit(&block->cs);
    if (rc != NV_SUCCESS) {
        block->kind = NV_MUTEX_KIND_UNUSABLE;
        return rc;
    }
    block->kind = (flags & NV_MUTEX_ERRORCHECK) ? NV_MUTEX_KIND_ERRORCHECK : NV_MUTEX_KIND_CS;
    return NV_SUCCESS;
}

// Releases what the kind owns but not the block itself. If the underlying destroy fails the kind
// is left as it was, so the block can be unlocked and cleaned up later; after success, further use
// of a block that owned something returns NV_EINVAL.
NV_RESULT NV_MutexObjCleanup(NV_MUTEX_OBJ* block)
{
    switch (KindOf(block)) {
    case NV_MUTEX_KIND_CS:
    case NV_MUTEX_KIND_ERRORCHECK: {
        int rc = pthread_mutex_destroy(&block->cs);
        if (rc != 0) return NV_LIBC_FAIL(kCtx, "pthread_mutex_destroy", rc);
        block->kind = NV_MUTEX_KIND_UNUSABLE;
        return NV_SUCCESS;
    }
    case NV_MUTEX_KIND_OBJECT: {
        NV_RESULT rc = ProcessMutexClose(block->object);
        if (rc != NV_SUCCESS) return rc;
        block->object = nullptr;
        block->kind = NV_MUTEX_KIND_UNUSABLE;
        return NV_SUCCESS;
    }
    // A block that was never locked and a spin word own no system object, so there is nothing to
    // release and the kind stays.
    case NV_MUTEX_KIND_NONE:
    case NV_MUTEX_KIND_SPIN:
        return NV_SUCCESS;
    default:
        return NV_EINVAL;
    }
}

// Locks by kind, turning a zeroed block into a critical section on first use. For the object kind
// the result can be NV_ABANDONED, in which case the lock is held just as after NV_SUCCESS.
NV_RESULT NV_MutexObjLock(NV_MUTEX_OBJ* block)
{
    int32_t kind = KindOf(block);
    if (kind == NV_MUTEX_KIND_NONE) {
        NV_RESULT rc = LazyInit(block);
        if (rc != NV_SUCCESS) return rc;
        kind = NV_MUTEX_KIND_CS;
    }
    switch (kind) {
    case NV_MUTEX_KIND_CS:
        pthread_mutex_lock(&block->cs);
        return NV_SUCCESS;
    case NV_MUTEX_KIND_OBJECT:
        return NV_HandleWait(-1, block->object, NV_ETIMEDOUT);
    case NV_MUTEX_KIND_SPIN:
        return NV_SpinLock(&block->spin);
    case NV_MUTEX_KIND_ERRORCHECK:
        pthread_mutex_lock(&block->cs);
        // The held mark is read and written under cs. A second lock by the owner passes the
        // recursive mutex, finds the mark set, undoes the extra level and returns NV_EDEADLK, with
        // the first lock still in force.
        if (block->held) {
            // Only the owner gets here (others wait in the lock above).
            pthread_mutex_unlock(&block->cs);
            ReportLockMisuse(__FILE__, __LINE__);
            return NV_EDEADLK;
        }
        block->held = 1;
        return NV_SUCCESS;
    default:
        return NV_EINVAL;
    }
}

NV_RESULT NV_MutexObjTryLock(NV_MUTEX_OBJ* block)
{
    int32_t kind = KindOf(block);
    if (kind == NV_MUTEX_KIND_NONE) {
        NV_RESULT rc = LazyInit(block);
        if (rc != NV_SUCCESS) return rc;
        kind = NV_MUTEX_KIND_CS;
    }
    switch (kind) {
    case NV_MUTEX_KIND_CS:
        // The mutex is recursive, so for the thread that already owns it this succeeds and adds a
        // level that needs its own unlock.
        return pthread_mutex_trylock(&block->cs) == 0 ? NV_SUCCESS : NV_EBUSY;
    case NV_MUTEX_KIND_OBJECT:
        return NV_HandleWait(0, block->object, NV_EBUSY);
    case NV_MUTEX_KIND_SPIN:
        return NV_SpinTryLock(&block->spin);
    case NV_MUTEX_KIND_ERRORCHECK:
        // The two refusals differ: NV_EBUSY means the try failed because another thread has the
        // lock, NV_EDEADLK that the calling thread already owns it.
        if (pthread_mutex_trylock(&block->cs) != 0) return NV_EBUSY;
        if (block->held) {
            pthread_mutex_unlock(&block->cs);
            ReportLockMisuse(__FILE__, __LINE__);
            return NV_EDEADLK;
        }
        block->held = 1;
        return NV_SUCCESS;
    default:
        return NV_EINVAL;
    }
}

NV_RESULT NV_MutexObjUnlock(NV_MUTEX_OBJ* block)
{
    switch (KindOf(block)) {
    case NV_MUTEX_KIND_CS: {
        int rc = pthread_mutex_unlock(&block->cs);
        return rc == 0 ? NV_SUCCESS : NV_LIBC_FAIL(kCtx, "pthread_mutex_unlock", rc);
    }
    case NV_MUTEX_KIND_ERRORCHECK: {
        int32_t held = block->held;
        block->held = 0;
        int rc = pthread_mutex_unlock(&block->cs);
        if (rc == 0) return NV_SUCCESS;
        block->held = held;  // not the owner: leave the owner's mark alone
        return NV_LIBC_FAIL(kCtx, "pthread_mutex_unlock", rc);
    }
    case NV_MUTEX_KIND_OBJECT: {
        int rc = pthread_mutex_unlock(&block->object->mutex);
        return rc == 0 ? NV_SUCCESS : NV_LIBC_FAIL(kCtx, "pthread_mutex_unlock", rc);
    }
    case NV_MUTEX_KIND_SPIN:
        return NV_SpinUnlock(&block->spin);
    default:
        return NV_EINVAL;
    }
}

NV_RESULT NV_MutexCreate(NV_MUTEX* out, int32_t flags)
{
    *out = nullptr;
    // The memory need not be zeroed, since NV_MutexObjInit clears the whole block first.
    auto* block = static_cast<NV_MUTEX_OBJ*>(NV_MemMalloc(sizeof(NV_MUTEX_OBJ)));
    if (!block) return NV_ENOMEM;
    NV_RESULT rc = NV_MutexObjInit(block, flags);
    if (rc != NV_SUCCESS) {
        NV_MemFree(block);
        return rc;
    }
    *out = block;
    return NV_SUCCESS;
}

NV_RESULT NV_MutexDestroy(NV_MUTEX* mutex)
{
    if (!mutex || !*mutex) return NV_EINVAL;
    NV_RESULT rc = NV_MutexObjCleanup(*mutex);
    // On failure the block and the caller's pointer are kept, so a mutex that is still locked is
    // not freed under its owner.
    if (rc != NV_SUCCESS) return rc;
    NV_MemFree(*mutex);
    *mutex = nullptr;
    return NV_SUCCESS;
}

NV_RESULT NV_MutexLock(NV_MUTEX* mutex)
{
    return mutex && *mutex ? NV_MutexObjLock(*mutex) : NV_EINVAL;
}

namespace {

// Tells the processor that this is a busy-wait, which eases the load on a sibling hardware thread.
// On other architectures it is just a barrier that keeps the compiler from reordering around it.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
#endif
}

// The real monotonic clock (no system call through the vDSO); not the replaceable one of
// nv_sys, which tests may make fail.
uint64_t SpinClockNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

}  // namespace

// Spins for about spinNs before falling back to the blocking lock, which pays when holds are
// shorter than a sleep and wake-up. The limit bounds the spinning, not the whole call: the final
// lock can wait as long as it has to.
NV_RESULT NV_MutexLockSpinning(NV_MUTEX* mutex, uint32_t spinNs)
{
    if (!mutex || !*mutex) return NV_EINVAL;
    // Any answer but "busy" (taken, or the error the plain lock would give) is final.
    NV_RESULT rc = NV_MutexObjTryLock(*mutex);
    if (rc != NV_EBUSY || spinNs == 0) return rc == NV_EBUSY ? NV_MutexObjLock(*mutex) : rc;
    const uint64_t start = SpinClockNs();
    do {
        // The pauses space out the tries, so that the lock's memory is not hammered and the clock
        // is read once per 32 pauses. Being a do loop, it makes at least one more try even for a
        // tiny spinNs.
        for (int i = 0; i < 32; ++i) CpuRelax();
        rc = NV_MutexObjTryLock(*mutex);
        if (rc != NV_EBUSY) return rc;
    } while (SpinClockNs() - start < spinNs);
    return NV_MutexObjLock(*mutex);
}

NV_RESULT NV_MutexTryLock(NV_MUTEX* mutex)
{
    return mutex && *mutex ? NV_MutexObjTryLock(*mutex) : NV_EINVAL;
}

NV_RESULT NV_MutexUnlock(NV_MUTEX* mutex)
{
    return mutex && *mutex ? NV_MutexObjUnlock(*mutex) : NV_EINVAL;
}

// ---- Semaphores ---------------------------------------------------------------------------

NV_RESULT NV_SemaphoreCreate(NV_SEMAPHORE* out, int32_t initial, int32_t maximum)
{
    *out = nullptr;
    // Establishes the invariant 0 <= count <= maximum that the post and wait functions keep. A
    // start of 0 is valid, as with the condition queue below, which begins empty.
    if (maximum < initial || maximum <= 0 || initial < 0) return NV_EINVAL;
    auto* s = static_cast<NV_SEMAPHORE_REC*>(NV_MemMallocZero(sizeof(NV_SEMAPHORE_REC)));
    if (!s) return NV_ENOMEM;
    s->type = kTypeSemaphore;
    s->count = initial;
    s->maximum = maximum;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Must match the clock of DeadlineAfter. Against the default realtime clock a monotonic
    // deadline would normally lie far in the past, and timed waits would end at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    int rc = pthread_mutex_init(&s->lock, nullptr);
    if (rc == 0) {
        rc = pthread_cond_init(&s->posted, &attr);
        if (rc != 0) pthread_mutex_destroy(&s->lock);
    }
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        NV_MemFree(s);
        return NV_LIBC_FAIL(kCtx, "pthread_cond_init", rc);
    }
    *out = s;
    return NV_SUCCESS;
}

// Adds all units or none: a post that would pass the maximum leaves the count unchanged.
NV_RESULT NV_SemaphorePostCount(NV_SEMAPHORE* sem, int32_t count)
{
    if (!sem || !*sem || count <= 0) return NV_EINVAL;
    NV_SEMAPHORE_REC* s = *sem;
    pthread_mutex_lock(&s->lock);
    // Written as a subtraction because the sum could overflow. With maximum 2147483647 and a count
    // of 5, a post of 2147483647 is compared with 2147483642 and refused, where adding first would
    // exceed int32_t.
    if (count > s->maximum - s->count) {
        pthread_mutex_unlock(&s->lock);
        // ERROR_TOO_MANY_POSTS: the count would pass the maximum.
        return NV_ErrorFromWin32(NV_TraceWin32Error(30, kCtx, "ReleaseSemaphore", 298, __FILE__, __LINE__));
    }
    s->count += count;
    // One unit can satisfy one waiter, so a signal is enough. For several units everyone is woken,
    // and those who find the count back at 0 go to sleep again.
    if (count == 1) pthread_cond_signal(&s->posted);
    else pthread_cond_broadcast(&s->posted);
    pthread_mutex_unlock(&s->lock);
    return NV_SUCCESS;
}

NV_RESULT NV_SemaphorePost(NV_SEMAPHORE* sem)
{
    return NV_SemaphorePostCount(sem, 1);
}

NV_RESULT NV_SemaphoreWait(NV_SEMAPHORE* sem, int32_t ms)
{
    if (!sem || !*sem) return NV_EINVAL;
    return NV_HandleWait(ms, *sem, NV_ETIMEDOUT);
}

// No thread may be waiting on the semaphore or still about to use it, since the record is freed
// here. If the condition cannot be destroyed the record and the caller's pointer remain.
NV_RESULT NV_SemaphoreDestroy(NV_SEMAPHORE* sem)
{
    if (!sem || !*sem) return NV_EINVAL;
    NV_SEMAPHORE_REC* s = *sem;
    int rc = pthread_cond_destroy(&s->posted);
    if (rc != 0) return NV_LIBC_FAIL(kCtx, "pthread_cond_destroy", rc);
    pthread_mutex_destroy(&s->lock);
    NV_MemFree(s);
    *sem = nullptr;
    return NV_SUCCESS;
}

// ---- Time-outs ----------------------------------------------------------------------------

void NV_TimeoutInit(NV_TIMEOUT* timeout, int32_t ms)
{
    timeout->start = 0;
    timeout->ms = ms;
    timeout->state = ms < 0 ? NV_TIMEOUT_INFINITE : NV_TIMEOUT_NOT_STARTED;
}

// ---- Condition variables ------------------------------------------------------------------

namespace {

// Emulated wait: the gate keeps the waiters of one wake apart from those that come later.
NV_RESULT EmulatedWait(int32_t ms, NV_COND_OBJ* c, NV_MUTEX_OBJ* mutex)
{
    NV_RESULT rc = NV_HandleWait(-1, c->gate, NV_ETIMEDOUT);
    if (rc != NV_SUCCESS) return rc;
    // Registered before mutex is released. A waker that changes the condition under mutex
    // afterwards therefore finds this waiter counted, and its wake is not lost even if the waiter
    // has not reached the queue yet.
    ++c->waiting;
    NV_SemaphorePost(&c->gate);

    rc = NV_MutexObjUnlock(mutex);
    if (rc != NV_SUCCESS) {
        // Not registered after all: take the registration back.
        NV_HandleWait(-1, c->gate, NV_ETIMEDOUT);
        --c->waiting;
        NV_SemaphorePost(&c->gate);
        return rc;
    }

    // The outcome is kept apart from rc because the counts must be settled and mutex retaken after
    // a time-out too.
    NV_RESULT outcome = NV_HandleWait(ms, c->queue, NV_ETIMEDOUT);

    NV_MutexObjLock(&c->internal);
    bool lastRelease = false;
    if (c->toRelease > 0) {
        // The last waiter of a wake reopens the gate. A broadcast to three waiters sets toRelease
        // to 3; they take it to 2, 1 and 0, and the one that found it at 1 posts the gate.
        lastRelease = c->toRelease == 1;
        --c->toRelease;
    } else {
        // Nobody released this waiter (it timed out): leave the waiting count.
        NV_HandleWait(-1, c->gate, NV_ETIMEDOUT);
        --c->waiting;
        NV_SemaphorePost(&c->gate);
    }
    NV_MutexObjUnlock(&c->internal);
    // This must come before mutex is retaken. A newcomer may hold mutex while it waits at the
    // closed gate, so a waiter that locked mutex first would block on it while still owing the
    // post that lets it go on.
    if (lastRelease) NV_SemaphorePost(&c->gate);  // a waker left it closed

    rc = NV_MutexObjLock(mutex);
    return rc != NV_SUCCESS ? rc : outcome;
}

// Moves waiters from the waiting count to toRelease and posts the queue once for each. The first
// wake takes the gate and leaves it closed on success, so that later arrivals cannot consume units
// meant for those already waiting; the last released waiter opens it.
NV_RESULT EmulatedWake(NV_COND_OBJ* c, bool all)
{
    NV_MutexObjLock(&c->internal);
    int32_t waiting;
    if (c->toRelease > 0) {
        // An earlier wake is still being consumed and holds the gate closed.
        waiting = c->waiting;
        if (waiting == 0) {
            NV_MutexObjUnlock(&c->internal);
            return NV_SUCCESS;
        }
    } else {
        NV_RESULT rc = NV_HandleWait(-1, c->gate, NV_ETIMEDOUT);
        if (rc != NV_SUCCESS) {
            NV_MutexObjUnlock(&c->internal);
            return rc;
        }
        waiting = c->waiting;
        // With nobody waiting the gate is opened again and nothing is remembered: a later waiter
        // does not see this wake.
        if (waiting == 0) {
            NV_SemaphorePost(&c->gate);
            NV_MutexObjUnlock(&c->internal);
            return NV_SUCCESS;
        }
    }
    int32_t count = all ? waiting : 1;
    // Example: a signal with three waiters gives toRelease 1 and waiting 2. A second signal before
    // that waiter has run gives 2 and 1, without taking the gate again.
    c->toRelease += count;
    c->waiting -= count;
    NV_MutexObjUnlock(&c->internal);
    return NV_SemaphorePostCount(&c->queue, count);
}

NV_RESULT NativeWait(int32_t ms, NV_COND_OBJ* c, NV_MUTEX_OBJ* mutex)
{
    // The pthread wait releases and retakes cs itself and knows nothing of the held mark. With an
    // error-checking mutex the mark would stay set during the wait, and the next thread to lock it
    // would be told it deadlocked. The caller should hold the mutex exactly once, since the wait
    // does not undo nested locks.
    if (KindOf(mutex) != NV_MUTEX_KIND_CS) return NV_EINVAL;
    int rc;
    if (ms < 0) {
        rc = pthread_cond_wait(&c->native, &mutex->cs);
    } else {
        struct timespec deadline;
        NV_RESULT r = DeadlineAfter(ms, &deadline);
        if (r != NV_SUCCESS) return r;
        rc = pthread_cond_timedwait(&c->native, &mutex->cs, &deadline);
    }
    if (rc == 0) return NV_SUCCESS;
    if (rc == ETIMEDOUT && ms >= 0) return NV_ETIMEDOUT;
    return NV_LIBC_FAIL(kCtx, "pthread_cond_wait", rc);
}

NV_RESULT CondWake(NV_COND_OBJ* block, bool all)
{
    switch (block->kind) {
    case NV_COND_KIND_NONE:
        return NV_SUCCESS;  // never waited on
    case NV_COND_KIND_NATIVE:
        if (all) pthread_cond_broadcast(&block->native);
        else pthread_cond_signal(&block->native);
        return NV_SUCCESS;
    case NV_COND_KIND_EMULATED:
        return EmulatedWake(block, all);
    default:
        return NV_EINVAL;
    }
}

}  // namespace

// Picks the pthread condition if the runtime offers it and the flags do not ask for the emulation.
// A failed init takes down the parts already made and leaves the kind at NONE.
NV_RESULT NV_CondObjInit(NV_COND_OBJ* block, int32_t flags)
{
    std::memset(block, 0, sizeof *block);
    if (NV_RuntimeCaps()->condVariables && !(flags & NV_COND_EMULATED)) {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // Needed for the same reason as in NV_SemaphoreCreate: NativeWait computes its deadlines
        // on the monotonic clock.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        int rc = pthread_cond_init(&block->native, &attr);
        pthread_condattr_destroy(&attr);
        if (rc != 0) return NV_LIBC_FAIL(kCtx, "pthread_cond_init", rc);
        block->kind = NV_COND_KIND_NATIVE;
        return NV_SUCCESS;
    }
    // The gate is a semaphore used as a lock, because the thread that closes it (a waker) and the
    // one that opens it (the last waiter) differ, which a pthread mutex does not allow. The queue
    // starts empty and its maximum leaves room for any number of released waiters.
    NV_RESULT rc = NV_SemaphoreCreate(&block->gate, 1, 1);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_SemaphoreCreate(&block->queue, 0, INT32_MAX);
    if (rc != NV_SUCCESS) {
        NV_SemaphoreDestroy(&block->gate);
        return rc;
    }
    rc = NV_MutexObjInit(&block->internal, 0);
    if (rc != NV_SUCCESS) {
        NV_SemaphoreDestroy(&block->queue);
        NV_SemaphoreDestroy(&block->gate);
        return rc;
    }
    block->kind = NV_COND_KIND_EMULATED;
    return NV_SUCCESS;
}

NV_RESULT NV_CondObjCleanup(NV_COND_OBJ* block)
{
    switch (block->kind) {
    case NV_COND_KIND_NONE:
        block->kind = NV_COND_KIND_DESTROYED;
        return NV_SUCCESS;
    case NV_COND_KIND_NATIVE: {
        int rc = pthread_cond_destroy(&block->native);
        block->kind = NV_COND_KIND_DESTROYED;
        return rc == 0 ? NV_SUCCESS : NV_LIBC_FAIL(kCtx, "pthread_cond_destroy", rc);
    }
    // All three parts are cleaned up even if one fails, and the first error is returned.
    case NV_COND_KIND_EMULATED: {
        NV_RESULT first = NV_SemaphoreDestroy(&block->queue);
        NV_RESULT rc = NV_SemaphoreDestroy(&block->gate);
        if (first == NV_SUCCESS) first = rc;
        rc = NV_MutexObjCleanup(&block->internal);
        if (first == NV_SUCCESS) first = rc;
        block->kind = NV_COND_KIND_DESTROYED;
        return first;
    }
    default:
        return NV_EINVAL;
    }
}

NV_RESULT NV_CondObjSignal(NV_COND_OBJ* block)
{
    return CondWake(block, false);
}

NV_RESULT NV_CondObjBroadcast(NV_COND_OBJ* block)
{
    return CondWake(block, true);
}

NV_RESULT NV_CondObjWait(NV_COND_OBJ* block, NV_MUTEX_OBJ* mutex, int32_t ms)
{
    // A zeroed block is set up by its first wait, and a signal before that is a no-op. This set-up
    // takes no lock of its own, so threads that may be first must all hold the same mutex here.
    if (block->kind == NV_COND_KIND_NONE) {
        NV_RESULT rc = NV_CondObjInit(block, 0);
        if (rc != NV_SUCCESS) return rc;
    }
    switch (block->kind) {
    case NV_COND_KIND_NATIVE:
        return NativeWait(ms, block, mutex);
    case NV_COND_KIND_EMULATED:
        return EmulatedWait(ms, block, mutex);
    default:
        return NV_EINVAL;
    }
}

// Lets one NV_TIMEOUT span several waits: a caller that loops on its condition passes the same
// object each time and gets what is left of the budget, not a fresh one. A null timeout waits
// without limit.
NV_RESULT NV_CondObjTimedWait(NV_COND_OBJ* block, NV_MUTEX_OBJ* mutex, NV_TIMEOUT* timeout)
{
    if (!timeout || timeout->state == NV_TIMEOUT_INFINITE) return NV_CondObjWait(block, mutex, -1);
    struct timespec now;
    NV_RESULT rc = MonotonicNow(&now);
    if (rc != NV_SUCCESS) return rc;
    int64_t nowNs = static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    int32_t ms;
    if (timeout->state == NV_TIMEOUT_NOT_STARTED) {
        timeout->start = nowNs;
        timeout->state = NV_TIMEOUT_STARTED;
        ms = timeout->ms;
    } else if (timeout->state == NV_TIMEOUT_STARTED) {
        // With a budget of 500 ms, a wait that begins 120 ms after the first gets 380, and one
        // that begins after 700 ms gets 0, which merely polls. Elapsed time is cut to whole
        // milliseconds, so 120.9 ms counts as 120.
        int64_t elapsed = (nowNs - timeout->start) / 1000000LL;
        ms = elapsed >= timeout->ms ? 0 : static_cast<int32_t>(timeout->ms - elapsed);
    } else {
        return NV_EINVAL;
    }
    return NV_CondObjWait(block, mutex, ms);
}

NV_RESULT NV_CondCreate(NV_COND* out, int32_t flags)
{
    *out = nullptr;
    auto* block = static_cast<NV_COND_OBJ*>(NV_MemMalloc(sizeof(NV_COND_OBJ)));
    if (!block) return NV_ENOMEM;
    NV_RESULT rc = NV_CondObjInit(block, flags);
    if (rc != NV_SUCCESS) {
        NV_MemFree(block);
        return rc;
    }
    *out = block;
    return NV_SUCCESS;
}

NV_RESULT NV_CondDestroy(NV_COND* cond)
{
    if (!cond || !*cond) return NV_EINVAL;
    NV_RESULT rc = NV_CondObjCleanup(*cond);
    if (rc != NV_SUCCESS) return rc;
    NV_MemFree(*cond);
    *cond = nullptr;
    return NV_SUCCESS;
}

NV_RESULT NV_CondSignal(NV_COND* cond)
{
    return cond && *cond ? NV_CondObjSignal(*cond) : NV_EINVAL;
}

NV_RESULT NV_CondBroadcast(NV_COND* cond)
{
    return cond && *cond ? NV_CondObjBroadcast(*cond) : NV_EINVAL;
}

NV_RESULT NV_CondWait(NV_COND* cond, NV_MUTEX* mutex, int32_t ms)
{
    if (!cond || !*cond || !mutex || !*mutex) return NV_EINVAL;
    return NV_CondObjWait(*cond, *mutex, ms);
}

NV_RESULT NV_CondTimedWait(NV_COND* cond, NV_MUTEX* mutex, NV_TIMEOUT* timeout)
{
    if (!cond || !*cond || !mutex || !*mutex) return NV_EINVAL;
    return NV_CondObjTimedWait(*cond, *mutex, timeout);
}

// ---- Reader-writer locks ------------------------------------------------------------------

namespace {

bool ValidMode(int32_t mode)
{
    return mode == NV_RWLOCK_SHARED || mode == NV_RWLOCK_EXCLUSIVE;
}

// Native: a pthread reader-writer lock.
NV_RESULT NativeRwLock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    auto* l = static_cast<pthread_rwlock_t*>(block);
    int rc = mode == NV_RWLOCK_SHARED ? pthread_rwlock_rdlock(l) : pthread_rwlock_wrlock(l);
    return rc == 0 ? NV_SUCCESS : NV_LIBC_FAIL(kCtx, "pthread_rwlock_lock", rc);
}

// The mode is only validated, as the pthread lock itself knows whether a reader or a writer is
// leaving.
NV_RESULT NativeRwUnlock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    int rc = pthread_rwlock_unlock(static_cast<pthread_rwlock_t*>(block));
    return rc == 0 ? NV_SUCCESS : NV_LIBC_FAIL(kCtx, "pthread_rwlock_unlock", rc);
}

NV_RESULT NativeRwTryLock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    auto* l = static_cast<pthread_rwlock_t*>(block);
    int rc = mode == NV_RWLOCK_SHARED ? pthread_rwlock_tryrdlock(l) : pthread_rwlock_trywrlock(l);
    return rc == 0 ? NV_SUCCESS : NV_EBUSY;
}

NV_RESULT NativeRwDestroy(void* block)
{
    pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(block));
    return NV_SUCCESS;
}

// Plain mutex: both modes exclusive.
NV_RESULT MutexRwLock(void* block, int32_t mode)
{
    return ValidMode(mode) ? NV_MutexObjLock(static_cast<NV_MUTEX_OBJ*>(block)) : NV_EINVAL;
}

NV_RESULT MutexRwUnlock(void* block, int32_t mode)
{
    return ValidMode(mode) ? NV_MutexObjUnlock(static_cast<NV_MUTEX_OBJ*>(block)) : NV_EINVAL;
}

NV_RESULT MutexRwTryLock(void* block, int32_t mode)
{
    return ValidMode(mode) ? NV_MutexObjTryLock(static_cast<NV_MUTEX_OBJ*>(block)) : NV_EINVAL;
}

NV_RESULT MutexRwDestroy(void* block)
{
    return NV_MutexObjCleanup(static_cast<NV_MUTEX_OBJ*>(block));
}

// Emulation: state is the number of readers holding it, -1 while a writer holds it, 0 free.
struct EmulatedRw {
    NV_MUTEX_OBJ mutex;
    NV_COND_OBJ readers;
    NV_COND_OBJ writers;
    int32_t state;
    int32_t waitingReaders;
    // New readers hold back while this is above 0, so a steady stream of them cannot keep a writer
    // out.
    int32_t waitingWriters;
};

// Example: two readers hold the lock (state 2), a writer waits, and a third reader arrives and
// waits too. The readers leave, state goes 2, 1, 0, and the writer is signalled and sets -1. Its
// unlock sets 0 and wakes the third reader, which makes it 1. A thread must not take the shared
// mode twice: with a writer queued in between, its second request would wait for its own first.
NV_RESULT EmuRwLock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    auto* l = static_cast<EmulatedRw*>(block);
    NV_RESULT rc = NV_MutexObjLock(&l->mutex);
    if (rc != NV_SUCCESS) return rc;
    if (mode == NV_RWLOCK_SHARED) {
        ++l->waitingReaders;
        // Waits once rather than in a loop on waitingWriters. A writer's unlock hands the turn to
        // the readers and wakes no writer, so readers that went back to sleep because another
        // writer is queued would leave the lock free with everyone asleep.
        if (l->waitingWriters > 0) rc = NV_CondObjWait(&l->readers, &l->mutex, -1);
        while (rc == NV_SUCCESS && l->state == -1) rc = NV_CondObjWait(&l->readers, &l->mutex, -1);
        --l->waitingReaders;
        if (rc == NV_SUCCESS) ++l->state;
    } else {
        ++l->waitingWriters;
        while (rc == NV_SUCCESS && l->state != 0) rc = NV_CondObjWait(&l->writers, &l->mutex, -1);
        --l->waitingWriters;
        if (rc == NV_SUCCESS) l->state = -1;
    }
    NV_MutexObjUnlock(&l->mutex);
    return rc;
}

// The mode must be the one the lock was taken with, as it decides how state changes. The last
// reader prefers a waiting writer and a writer prefers waiting readers, so the two sides take
// turns. One writer is signalled because one can enter; readers are all woken because they can
// share.
NV_RESULT EmuRwUnlock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    auto* l = static_cast<EmulatedRw*>(block);
    NV_RESULT rc = NV_MutexObjLock(&l->mutex);
    if (rc != NV_SUCCESS) return rc;
    if (mode == NV_RWLOCK_SHARED) {
        if (--l->state == 0) {
            if (l->waitingWriters > 0) rc = NV_CondObjSignal(&l->writers);
            else if (l->waitingReaders > 0) rc = NV_CondObjBroadcast(&l->readers);
        }
    } else {
        l->state = 0;
        if (l->waitingReaders > 0) rc = NV_CondObjBroadcast(&l->readers);
        else if (l->waitingWriters > 0) rc = NV_CondObjSignal(&l->writers);
    }
    NV_MutexObjUnlock(&l->mutex);
    return rc;
}

NV_RESULT EmuRwTryLock(void* block, int32_t mode)
{
    if (!ValidMode(mode)) return NV_EINVAL;
    auto* l = static_cast<EmulatedRw*>(block);
    NV_RESULT rc = NV_MutexObjLock(&l->mutex);
    if (rc != NV_SUCCESS) return rc;
    rc = NV_EBUSY;
    if (mode == NV_RWLOCK_SHARED) {
        // A try for shared access gives way to queued writers, as the blocking lock does. The
        // exclusive try below looks at state alone and may overtake writers that are queued.
        if (l->waitingWriters == 0 && l->state != -1) {
            ++l->state;
            rc = NV_SUCCESS;
        }
    } else if (l->state == 0) {
        l->state = -1;
        rc = NV_SUCCESS;
    }
    NV_MutexObjUnlock(&l->mutex);
    return rc;
}

NV_RESULT EmuRwDestroy(void* block)
{
    auto* l = static_cast<EmulatedRw*>(block);
    NV_RESULT first = NV_CondObjCleanup(&l->readers);
    NV_RESULT rc = NV_CondObjCleanup(&l->writers);
    if (first == NV_SUCCESS) first = rc;
    rc = NV_MutexObjCleanup(&l->mutex);
    return first != NV_SUCCESS ? first : rc;
}

// The lock objects live in the raw storage of NV_RWLOCK_REC, so growth of a type must stop the
// build instead of overrunning the record. The plain mutex needs no check of its own, being a
// member of EmulatedRw.
static_assert(sizeof(EmulatedRw) <= NV_RWLOCK_STORAGE, "reader-writer block too small");
static_assert(sizeof(pthread_rwlock_t) <= NV_RWLOCK_STORAGE, "reader-writer block too small");

void* BlockOf(NV_RWLOCK_REC* rec)
{
    return rec->storage;
}

// Sets up the block for the table; on failure whatever was made is cleaned up again.
NV_RESULT InitRwBlock(NV_RWLOCK_REC* rec, const NV_RWLOCK_OPS* ops)
{
    std::memset(rec, 0, sizeof *rec);
    rec->ops = ops;
    void* block = BlockOf(rec);
    NV_RESULT rc = NV_SUCCESS;
    // The address of the operations table doubles as the kind of lock. A table that is neither the
    // mutex nor the emulated one gets a pthread lock, so a new table needs its own branch here.
    if (ops == &NV_RwLockMutexOps) {
        rc = NV_MutexObjInit(static_cast<NV_MUTEX_OBJ*>(block), 0);
    } else if (ops == &NV_RwLockEmulatedOps) {
        auto* l = static_cast<EmulatedRw*>(block);
        rc = NV_MutexObjInit(&l->mutex, 0);
        if (rc == NV_SUCCESS) rc = NV_CondObjInit(&l->readers, 0);
        if (rc == NV_SUCCESS) {
            rc = NV_CondObjInit(&l->writers, 0);
            if (rc != NV_SUCCESS) NV_CondObjCleanup(&l->readers);
        }
        // Also reached when the mutex init itself failed; the block is then marked unusable and
        // the cleanup just returns an error, which is ignored.
        if (rc != NV_SUCCESS) NV_MutexObjCleanup(&l->mutex);
    } else {
        int err = pthread_rwlock_init(static_cast<pthread_rwlock_t*>(block), nullptr);
        if (err != 0) rc = NV_LIBC_FAIL(kCtx, "pthread_rwlock_init", err);
    }
    // A null table makes the NV_RWLockObj functions refuse the block with NV_EINVAL.
    if (rc != NV_SUCCESS) rec->ops = nullptr;
    return rc;
}

}  // namespace

// The entries are positional, and lock, unlock and tryLock share one signature, so the compiler
// would not notice two of them being swapped.
const NV_RWLOCK_OPS NV_RwLockNativeOps = {NativeRwLock, NativeRwUnlock, NativeRwTryLock, NativeRwDestroy};
const NV_RWLOCK_OPS NV_RwLockMutexOps = {MutexRwLock, MutexRwUnlock, MutexRwTryLock, MutexRwDestroy};
const NV_RWLOCK_OPS NV_RwLockEmulatedOps = {EmuRwLock, EmuRwUnlock, EmuRwTryLock, EmuRwDestroy};

// NV_RWLOCK_PLAIN wins over NV_RWLOCK_EMULATED if both are set. Where the runtime has no native
// locks the emulation is used silently, unlike in NV_RWLockObjInit, which reports NV_ENOSYS.
NV_RESULT NV_RwLockCreate(NV_RWLOCK* out, int32_t flags)
{
    *out = nullptr;
    const NV_RWLOCK_OPS* ops;
    if (flags & NV_RWLOCK_PLAIN) ops = &NV_RwLockMutexOps;
    else if ((flags & NV_RWLOCK_EMULATED) || !NV_RuntimeCaps()->rwLocks) ops = &NV_RwLockEmulatedOps;
    else ops = &NV_RwLockNativeOps;
    auto* rec = static_cast<NV_RWLOCK_REC*>(NV_MemMalloc(sizeof(NV_RWLOCK_REC)));
    if (!rec) return NV_ENOMEM;
    NV_RESULT rc = InitRwBlock(rec, ops);
    if (rc != NV_SUCCESS) {
        NV_MemFree(rec);
        return rc;
    }
    *out = rec;
    return NV_SUCCESS;
}

// For locks from a create function only, since the record is freed. A failed destroy keeps the
// record and the caller's pointer.
NV_RESULT NV_RwLockDestroy(NV_RWLOCK* lock)
{
    if (!lock || !*lock) return NV_EINVAL;
    NV_RESULT rc = (*lock)->ops->destroy(BlockOf(*lock));
    if (rc != NV_SUCCESS) return rc;
    NV_MemFree(*lock);
    *lock = nullptr;
    return NV_SUCCESS;
}

NV_RESULT NV_RwLockLock(NV_RWLOCK* lock, int32_t mode)
{
    return lock && *lock ? (*lock)->ops->lock(BlockOf(*lock), mode) : NV_EINVAL;
}

NV_RESULT NV_RwLockUnlock(NV_RWLOCK* lock, int32_t mode)
{
    return lock && *lock ? (*lock)->ops->unlock(BlockOf(*lock), mode) : NV_EINVAL;
}

NV_RESULT NV_RwLockTryLock(NV_RWLOCK* lock, int32_t mode)
{
    return lock && *lock ? (*lock)->ops->tryLock(BlockOf(*lock), mode) : NV_EINVAL;
}

const NV_RWLOCK_OPS* NV_RwLockOps(const NV_RWLOCK* lock)
{
    return lock && *lock ? (*lock)->ops : nullptr;
}

// ---- The bank module's reader-writer lock interface ---------------------------------------

NV_RESULT NV_RWLockObjInit(NV_RWLOCK_REC* block, int32_t flags)
{
    if (!block) return NV_EINVAL;
    NV_SystemBindOnce();
    int32_t kind = flags & 0xF;
    if (kind == 0) kind = NV_RWLOCK_KIND_EMULATED;
    switch (kind) {
    case NV_RWLOCK_KIND_NATIVE:
        if (!NV_RuntimeCaps()->rwLocks) return NV_ENOSYS;
        return InitRwBlock(block, &NV_RwLockNativeOps);
    case NV_RWLOCK_KIND_MUTEX: return InitRwBlock(block, &NV_RwLockMutexOps);
    case NV_RWLOCK_KIND_EMULATED: return InitRwBlock(block, &NV_RwLockEmulatedOps);
    default: return NV_EINVAL;
    }
}

NV_RESULT NV_RWLockObjLock(NV_RWLOCK_REC* block, int32_t mode)
{
    return block && block->ops ? block->ops->lock(BlockOf(block), mode) : NV_EINVAL;
}

NV_RESULT NV_RWLockObjUnlock(NV_RWLOCK_REC* block, int32_t mode)
{
    return block && block->ops ? block->ops->unlock(BlockOf(block), mode) : NV_EINVAL;
}

NV_RESULT NV_RWLockObjTryLock(NV_RWLOCK_REC* block, int32_t mode)
{
    return block && block->ops ? block->ops->tryLock(BlockOf(block), mode) : NV_EINVAL;
}

// Clearing the table makes a second cleanup, or a later lock, fail with NV_EINVAL. The memory
// stays with the caller.
NV_RESULT NV_RWLockObjCleanup(NV_RWLOCK_REC* block)
{
    if (!block || !block->ops) return NV_EINVAL;
    NV_RESULT rc = block->ops->destroy(BlockOf(block));
    if (rc == NV_SUCCESS) block->ops = nullptr;
    return rc;
}

NV_RESULT NV_RWLockCreate(NV_RWLOCK* out, int32_t flags)
{
    if (!out) return NV_EINVAL;
    *out = nullptr;
    auto* rec = static_cast<NV_RWLOCK_REC*>(NV_MemMalloc(sizeof(NV_RWLOCK_REC)));
    if (!rec) return NV_ENOMEM;
    NV_RESULT rc = NV_RWLockObjInit(rec, flags);
    if (rc != NV_SUCCESS) {
        NV_MemFree(rec);
        return rc;
    }
    *out = rec;
    return NV_SUCCESS;
}

NV_RESULT NV_RWLockLock(NV_RWLOCK* lock, int32_t mode)
{
    // Only the outer pointer is tested here; a null *lock is caught by the block test in
    // NV_RWLockObjLock.
    return lock ? NV_RWLockObjLock(*lock, mode) : NV_EINVAL;
}

NV_RESULT NV_RWLockUnlock(NV_RWLOCK* lock, int32_t mode)
{
    return lock ? NV_RWLockObjUnlock(*lock, mode) : NV_EINVAL;
}

NV_RESULT NV_RWLockTryLock(NV_RWLOCK* lock, int32_t mode)
{
    return lock ? NV_RWLockObjTryLock(*lock, mode) : NV_EINVAL;
}

NV_RESULT NV_RWLockDestroy(NV_RWLOCK* lock)
{
    // Both create functions allocate the same kind of record, and its table knows how to destroy
    // it, so one destroy serves both.
    return NV_RwLockDestroy(lock);
}

NV_RESULT NV_SemaphorePostHandle(NV_SEMAPHORE* sem)
{
    return NV_SemaphorePost(sem);
}

// ---- 64-bit atomic words ------------------------------------------------------------------

namespace {

// The striped locks of the 64-bit words: zeroed blocks, critical sections from their first lock.
NV_MUTEX_OBJ g_stripes[5];

// A word must map to the same stripe on each call, so the choice depends on the address alone. For
// 0x1008 it is (0x10 ^ 0x402) % 5 = 1042 % 5 = 2, and for the next word at 0x1010 it is 1044 % 5 =
// 4. Unrelated words that share a stripe merely wait for each other.
NV_MUTEX_OBJ* StripeOf(const volatile int64_t* word)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(word);
    return &g_stripes[((a >> 8) ^ (a >> 2)) % 5];
}

// Makes read, compute and write one step with respect to the other NV_Atomic64 functions; a direct
// access to the word is not covered. The result is the value before op. Keep op a plain
// computation: reaching for a second word inside it would nest two stripes and could deadlock.
template <typename Op>
int64_t UnderStripe(volatile int64_t* word, Op op)
{
    NV_MUTEX_OBJ* stripe = StripeOf(word);
    NV_MutexObjLock(stripe);
    int64_t previous = *word;
    int64_t next = op(previous);
    *word = next;
    NV_MutexObjUnlock(stripe);
    return previous;
}

}  // namespace

// Goes through the stripe so that a 64-bit value is not seen half written. The unchanged value is
// written back, so the word must lie in writable memory.
int64_t NV_Atomic64Load(volatile int64_t* word)
{
    return UnderStripe(word, [](int64_t v) { return v; });
}

// Returns the value just stored, whereas the other operations return what the word held before.
int64_t NV_Atomic64Store(volatile int64_t* word, int64_t value)
{
    UnderStripe(word, [value](int64_t) { return value; });
    return value;
}

int64_t NV_Atomic64Add(volatile int64_t* word, int64_t amount)
{
    return UnderStripe(word, [amount](int64_t v) {
        // Added as unsigned because signed overflow is undefined: INT64_MAX plus 1 wraps to
        // INT64_MIN. The caller gets the old value, so adding 5 to 10 stores 15 and returns 10.
        return static_cast<int64_t>(static_cast<uint64_t>(v) + static_cast<uint64_t>(amount));
    });
}

int64_t NV_Atomic64Sub(volatile int64_t* word, int64_t amount)
{
    return UnderStripe(word, [amount](int64_t v) {
        return static_cast<int64_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(amount));
    });
}

int64_t NV_Atomic64Exchange(volatile int64_t* word, int64_t value)
{
    return UnderStripe(word, [value](int64_t) { return value; });
}

// The exchange took place exactly when the returned value equals expected. The new value comes
// before the expected one in the arguments, and swapping them compiles without complaint.
int64_t NV_Atomic64CompareExchange(volatile int64_t* word, int64_t newValue, int64_t expected)
{
    return UnderStripe(word, [newValue, expected](int64_t v) { return v == expected ? newValue : v; });
}
