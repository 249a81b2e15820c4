// nv_sync.h - mutexes, counting semaphores, condition variables, repeated-wait time-outs and
// reader-writer locks.
//
// Every lock of the system is one of these objects. A mutex or condition variable is used either
// through a handle (a variable holding a pointer to a heap block made by NV_MutexCreate /
// NV_CondCreate; the operations take the address of that variable) or as a block that lives
// inside another record or in static storage (the Obj operations). A block of zeros is a valid
// mutex (kind 0): its first lock sets it up as a critical section, so statically zeroed mutexes
// need no initialisation and may be used from any thread at any time.
//
// Mutex kinds: critical section (recursive for its owner), error-checking critical section (a
// second lock by the owner gives 35 and leaves it held once), process mutex object (recursive;
// when its owner ends while holding it the next waiter gets 401 and then holds it), spin lock
// (not recursive: a second lock by the owner spins forever).
//
// Condition variables are native (pthread) unless the runtime's capability table says the
// platform has none or flag 0x4 asks for the emulation: two semaphores (a gate and a queue) and
// two counters that keep the waiters of one wake apart from later waiters. Waits may wake
// spuriously; callers loop on their predicate. The caller holds the mutex when it waits and holds
// it again on return, also after a time-out.
//
// Thread-safety: all operations may be called from any thread on shared objects; creation and
// destruction are the caller's to serialise.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "nv_result.h"

// ---- Wait objects -------------------------------------------------------------------------

// What NV_HandleWait can wait on: a semaphore or a process mutex object.
struct NV_WAIT_OBJECT {
    int32_t type;  // 1 semaphore, 2 process mutex object
};

struct NV_SEMAPHORE_REC : NV_WAIT_OBJECT {
    pthread_mutex_t lock;
    pthread_cond_t posted;
    int32_t count;
    int32_t maximum;
};

struct NV_PROCESS_MUTEX : NV_WAIT_OBJECT {
    pthread_mutex_t mutex;  // robust and recursive
};

// Wait for the object for ms milliseconds (negative = no limit). 0 when signalled (a semaphore
// taken, a mutex held), 401 when a mutex's owner ended while holding it (traced; the caller now
// holds it), timeoutResult when the time ran out, another failure traced and translated (1001
// when it has no translation).
NV_RESULT NV_HandleWait(int32_t ms, NV_WAIT_OBJECT* handle, NV_RESULT timeoutResult);

// ---- Mutexes ------------------------------------------------------------------------------

enum : int32_t {
    NV_MUTEX_PROCESS = 0x4,     // process mutex object (kind 2)
    NV_MUTEX_SPIN = 0x8,        // spin lock (kind 3)
    NV_MUTEX_ERRORCHECK = 0x10, // error-checking critical section (kind 4); not with 0x4 or 0x8
};

enum : int32_t {
    NV_MUTEX_KIND_NONE = 0,        // a zeroed block, set up on first use
    NV_MUTEX_KIND_CS = 1,
    NV_MUTEX_KIND_OBJECT = 2,
    NV_MUTEX_KIND_SPIN = 3,
    NV_MUTEX_KIND_ERRORCHECK = 4,
    NV_MUTEX_KIND_UNUSABLE = -1,   // failed initialisation or cleaned up
};

struct NV_MUTEX_OBJ {
    int32_t kind;
    int32_t flags;              // creation flags as given
    pthread_mutex_t cs;         // kinds 1 and 4 (set up lazily for kind 0)
    NV_PROCESS_MUTEX* object;   // kind 2
    int32_t spin;               // kind 3: 0 free, 1 held; guard of the lazy set-up of kind 0
    int32_t held;               // kind 4: 1 while some thread holds it
};
typedef NV_MUTEX_OBJ* NV_MUTEX;

NV_RESULT NV_MutexCreate(NV_MUTEX* out, int32_t flags);
NV_RESULT NV_MutexDestroy(NV_MUTEX* mutex);
NV_RESULT NV_MutexLock(NV_MUTEX* mutex);
NV_RESULT NV_MutexTryLock(NV_MUTEX* mutex);
NV_RESULT NV_MutexUnlock(NV_MUTEX* mutex);
// NV_MutexLock for a lock held in short stretches: while another thread holds it, tries again
// for up to spinNs nanoseconds (a processor pause between tries) before waiting as NV_MutexLock
// does. A lock taken while spinning costs no sleep and no wake-up system call on either side.
NV_RESULT NV_MutexLockSpinning(NV_MUTEX* mutex, uint32_t spinNs);

// 38 for 0x10 together with 0x4 or 0x8 (the block is then unusable: every lock gives 22).
NV_RESULT NV_MutexObjInit(NV_MUTEX_OBJ* block, int32_t flags);
NV_RESULT NV_MutexObjCleanup(NV_MUTEX_OBJ* block);
NV_RESULT NV_MutexObjLock(NV_MUTEX_OBJ* block);
NV_RESULT NV_MutexObjTryLock(NV_MUTEX_OBJ* block);  // 16 when another thread holds it
NV_RESULT NV_MutexObjUnlock(NV_MUTEX_OBJ* block);

// ---- Spin words ---------------------------------------------------------------------------

// A bare spin lock on a 32-bit word: 0 free, 1 held (the spin-lock mutex kind uses the same
// word). Not recursive.
// Try: takes the word from 0 to 1: 0, 16 when it is held, 22 for a word that is neither 0 nor 1.
NV_RESULT NV_SpinTryLock(volatile int32_t* word);
// Waits until the word goes from 0 to 1: yields for the first 10 retries, then sleeps 1 ms a
// retry. 22 for a word that is neither 0 nor 1.
NV_RESULT NV_SpinLock(volatile int32_t* word);
// Sets the word back to 0; 22 when it was not held.
NV_RESULT NV_SpinUnlock(volatile int32_t* word);

// ---- Semaphores ---------------------------------------------------------------------------

typedef NV_SEMAPHORE_REC* NV_SEMAPHORE;

// 22 when the maximum is below the initial count (or not positive, or the initial negative).
NV_RESULT NV_SemaphoreCreate(NV_SEMAPHORE* out, int32_t initial, int32_t maximum);
// Release by one (by count); going past the maximum is refused, traced, and changes nothing.
NV_RESULT NV_SemaphorePost(NV_SEMAPHORE* sem);
NV_RESULT NV_SemaphorePostCount(NV_SEMAPHORE* sem, int32_t count);
// The same as NV_SemaphorePost (the bank module's name for it).
NV_RESULT NV_SemaphorePostHandle(NV_SEMAPHORE* sem);
// NV_HandleWait with 110 for a time-out.
NV_RESULT NV_SemaphoreWait(NV_SEMAPHORE* sem, int32_t ms);
NV_RESULT NV_SemaphoreDestroy(NV_SEMAPHORE* sem);

// ---- Repeated-wait time-out ---------------------------------------------------------------

enum : int32_t {
    NV_TIMEOUT_INFINITE = 0,
    NV_TIMEOUT_NOT_STARTED = 1,
    NV_TIMEOUT_STARTED = 2,
};

// One total time for a loop of waits: the clock starts at the first wait that uses the record.
struct NV_TIMEOUT {
    int64_t start;  // monotonic nanoseconds
    int32_t ms;
    int32_t state;
};

// Negative milliseconds: infinite; else not started.
void NV_TimeoutInit(NV_TIMEOUT* timeout, int32_t ms);

// ---- Condition variables ------------------------------------------------------------------

enum : int32_t { NV_COND_EMULATED = 0x4 };

enum : int32_t {
    NV_COND_KIND_NONE = 0,
    NV_COND_KIND_EMULATED = 1,
    NV_COND_KIND_NATIVE = 2,
    NV_COND_KIND_DESTROYED = -1,
};

struct NV_COND_OBJ {
    int32_t kind;
    pthread_cond_t native;   // kind 2
    NV_MUTEX_OBJ internal;   // kind 1: guards the two counters (a plain critical section)
    NV_SEMAPHORE gate;       // kind 1: initial 1, maximum 1
    NV_SEMAPHORE queue;      // kind 1: initial 0, maximum 0x7FFFFFFF
    int32_t waiting;         // kind 1: registered waiters not yet released
    int32_t toRelease;       // kind 1: released waiters that have not left their wait yet
};
typedef NV_COND_OBJ* NV_COND;

NV_RESULT NV_CondCreate(NV_COND* out, int32_t flags);
NV_RESULT NV_CondDestroy(NV_COND* cond);
NV_RESULT NV_CondSignal(NV_COND* cond);
NV_RESULT NV_CondBroadcast(NV_COND* cond);
// 0 when woken, 110 when the time ran out; the mutex is held again in both cases.
NV_RESULT NV_CondWait(NV_COND* cond, NV_MUTEX* mutex, int32_t ms);
NV_RESULT NV_CondTimedWait(NV_COND* cond, NV_MUTEX* mutex, NV_TIMEOUT* timeout);

NV_RESULT NV_CondObjInit(NV_COND_OBJ* block, int32_t flags);
NV_RESULT NV_CondObjCleanup(NV_COND_OBJ* block);
NV_RESULT NV_CondObjSignal(NV_COND_OBJ* block);
NV_RESULT NV_CondObjBroadcast(NV_COND_OBJ* block);
NV_RESULT NV_CondObjWait(NV_COND_OBJ* block, NV_MUTEX_OBJ* mutex, int32_t ms);
// Null or an infinite record waits without a limit; 22 for a record in an unknown state.
NV_RESULT NV_CondObjTimedWait(NV_COND_OBJ* block, NV_MUTEX_OBJ* mutex, NV_TIMEOUT* timeout);

// ---- Reader-writer locks ------------------------------------------------------------------

enum : int32_t { NV_RWLOCK_SHARED = 5, NV_RWLOCK_EXCLUSIVE = 6 };

// The behaviour of a reader-writer lock; the block is the table's own record. Any mode other
// than 5 or 6 gives 22; a failed try gives 16.
struct NV_RWLOCK_OPS {
    NV_RESULT (*lock)(void* block, int32_t mode);
    NV_RESULT (*unlock)(void* block, int32_t mode);
    NV_RESULT (*tryLock)(void* block, int32_t mode);
    NV_RESULT (*destroy)(void* block);
};
extern const NV_RWLOCK_OPS NV_RwLockNativeOps;    // pthread reader-writer lock
extern const NV_RWLOCK_OPS NV_RwLockMutexOps;     // a plain mutex: both modes exclusive
extern const NV_RWLOCK_OPS NV_RwLockEmulatedOps;  // a mutex and two condition variables

enum : int32_t {
    NV_RWLOCK_EMULATED = 0x4,  // the emulation even when the platform has native locks
    NV_RWLOCK_PLAIN = 0x8,     // a plain mutex
};

// A reader-writer lock: the table in use and the table's own block.
enum : size_t { NV_RWLOCK_STORAGE = 512 };
struct NV_RWLOCK_REC {
    const NV_RWLOCK_OPS* ops;
    alignas(16) unsigned char storage[NV_RWLOCK_STORAGE];
};
typedef NV_RWLOCK_REC* NV_RWLOCK;

// Native when the capability table has reader-writer locks and no flag asks otherwise.
NV_RESULT NV_RwLockCreate(NV_RWLOCK* out, int32_t flags);
NV_RESULT NV_RwLockDestroy(NV_RWLOCK* lock);
NV_RESULT NV_RwLockLock(NV_RWLOCK* lock, int32_t mode);
NV_RESULT NV_RwLockUnlock(NV_RWLOCK* lock, int32_t mode);
NV_RESULT NV_RwLockTryLock(NV_RWLOCK* lock, int32_t mode);
const NV_RWLOCK_OPS* NV_RwLockOps(const NV_RWLOCK* lock);

// The bank module's interface to the same locks: the kind is chosen by the low four bits of the
// flags (0 counts as 4): 1 the platform's native lock (38 when the capability table has none),
// 2 a plain mutex (both modes exclusive), 4 the emulation (writers preferred: a reader that
// arrives while writers wait yields once; a shared try-lock fails while writers wait); any other
// kind 22. The Obj forms work on a block the caller holds; a cleaned-up block must be
// initialised again before use.
enum : int32_t {
    NV_RWLOCK_KIND_NATIVE = 1,
    NV_RWLOCK_KIND_MUTEX = 2,
    NV_RWLOCK_KIND_EMULATED = 4,
};
NV_RESULT NV_RWLockObjInit(NV_RWLOCK_REC* block, int32_t flags);
NV_RESULT NV_RWLockObjLock(NV_RWLOCK_REC* block, int32_t mode);
NV_RESULT NV_RWLockObjUnlock(NV_RWLOCK_REC* block, int32_t mode);
NV_RESULT NV_RWLockObjTryLock(NV_RWLOCK_REC* block, int32_t mode);  // 0 or 16
NV_RESULT NV_RWLockObjCleanup(NV_RWLOCK_REC* block);
// Allocates a block and initialises it; on failure frees it and clears the handle (12 out of
// memory).
NV_RESULT NV_RWLockCreate(NV_RWLOCK* out, int32_t flags);
NV_RESULT NV_RWLockLock(NV_RWLOCK* lock, int32_t mode);
NV_RESULT NV_RWLockUnlock(NV_RWLOCK* lock, int32_t mode);
NV_RESULT NV_RWLockTryLock(NV_RWLOCK* lock, int32_t mode);
// Clean-up; when it succeeds the block is freed and the handle cleared.
NV_RESULT NV_RWLockDestroy(NV_RWLOCK* lock);

// Holds a mutex block for the life of a scope. A zeroed NV_MUTEX_OBJ in static storage is a valid
// mutex, so process-wide locks need no set-up.
class MutexHold {
public:
    explicit MutexHold(NV_MUTEX_OBJ* mutex) : mutex_(mutex) { NV_MutexObjLock(mutex_); }
    ~MutexHold() { NV_MutexObjUnlock(mutex_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    NV_MUTEX_OBJ* mutex_;
};
