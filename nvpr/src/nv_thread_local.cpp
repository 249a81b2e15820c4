// nv_thread_local.cpp - the per-thread slot and the pool for threads the runtime did not start,
// thread records and their two thread mains, clean-up lists, thread-local keys, call-once,
// sleeping, environment reads, the capability table and the runtime's start-up.
#include "nv_thread_local.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>
#include <unistd.h>

#include "nv_atomic.h"
#include "nv_crash.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

// Points to the calling thread's record: a pool entry, or for threads run by NormalThreadMain a
// record on that thread's own stack. It must therefore be cleared before that stack frame ends.
thread_local NV_THREAD_LOCAL* t_slot = nullptr;
// Anything but NV_SUCCESS turns the whole slot mechanism off: look-ups give null, storing gives
// NV_EAGAIN and no thread can be started.
std::atomic<NV_RESULT> g_slotStatus{NV_SUCCESS};
NV_THREAD_LOCAL g_pool[NV_THREAD_LOCAL_POOL];
std::atomic<int> g_poolNext{0};

}  // namespace

// Hands out entries by a rising index, so two threads cannot get the same one. No entry is given
// back when its thread ends; only the test reset starts the index again.
NV_THREAD_LOCAL* NV_ThreadLocalFromPool()
{
    int i = g_poolNext.fetch_add(1);
    if (i >= NV_THREAD_LOCAL_POOL) {
        // Puts the index back to the pool size, so repeated attempts on an exhausted pool do not
        // let it climb without bound.
        g_poolNext.store(NV_THREAD_LOCAL_POOL);
        return nullptr;
    }
    NV_THREAD_LOCAL* rec = &g_pool[i];
    std::memset(rec, 0, sizeof *rec);
    // An empty clean-up list is a ring whose head points to itself. With the null links left by
    // memset, NV_ThreadRunAtExit would not see it as empty.
    rec->cleanup.next = rec->cleanup.prev = &rec->cleanup;
    return rec;
}

int NV_ThreadLocalPoolUsed()
{
    return g_poolNext.load();
}

void NV_ThreadLocalResetPoolForTest()
{
    NV_THREAD_LOCAL* mine = t_slot;
    const bool pooled = mine >= g_pool && mine < g_pool + NV_THREAD_LOCAL_POOL;
    g_poolNext.store(0);
    if (!pooled) return;
    // The state is saved first because the pool restarts at entry 0, which may be this very
    // record, and taking an entry zeroes it.
    const int32_t state = mine->state;
    t_slot = NV_ThreadLocalFromPool();
    t_slot->state = state;
}

// With create 0 this only looks, and a thread without a record gets null. With create set, a
// thread's first call takes a pool entry; null then means that the pool is used up or the slot
// status is a failure.
NV_THREAD_LOCAL* NV_TraceGetThreadState(int create)
{
    if (g_slotStatus.load() != NV_SUCCESS) return nullptr;
    if (!t_slot && create) t_slot = NV_ThreadLocalFromPool();
    return t_slot;
}

NV_RESULT NV_ThreadLocalSetSlot(NV_THREAD_LOCAL* record)
{
    if (g_slotStatus.load() != NV_SUCCESS) return NV_EAGAIN;
    t_slot = record;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadLocalSlotStatus()
{
    return g_slotStatus.load();
}

void NV_ThreadLocalSetSlotStatusForTest(NV_RESULT status)
{
    g_slotStatus.store(status);
}

// Null means failure when a record is passed in, but it is also the result of clearing the slot
// with null, so callers that clear it ignore the result.
NV_THREAD_LOCAL* NV_TlsSetThreadRecord(NV_THREAD_LOCAL* record)
{
    return NV_ThreadLocalSetSlot(record) == NV_SUCCESS ? record : nullptr;
}

// ---- Capabilities and start-up ------------------------------------------------------------

namespace {

const char kCtx[] = "nvpr/process";

// Everything the runtime can use is there on this platform; tests switch entries off.
const NV_RUNTIME_CAPS kPlatformCaps = {1, 1, 1, 1, 1};
NV_RUNTIME_CAPS g_caps = kPlatformCaps;

// Guards the default attributes, the creation of g_onceMutex and the changes of the NV_ONCE words.
// It is not held while a once-function runs.
NV_MUTEX_OBJ g_runtimeMutex;  // zeroed: set up on first use
NV_MUTEX g_onceMutex = nullptr;
NV_MUTEX_OBJ g_envMutex;      // a critical section from the start-up on
std::atomic<int> g_initDone{0};

NV_THREAD_ATTR g_defaultAttr = {0, nullptr, 0};
NV_ONCE g_bindOnce = 0;

NV_RESULT BindSystem()
{
    return NV_SUCCESS;
}

}  // namespace

NV_RUNTIME_CAPS* NV_RuntimeCaps()
{
    return &g_caps;
}

NV_RESULT NV_RuntimeInit()
{
    int expected = 0;
    // Only the first call does the set-up; later ones just report the slot status. Capability
    // entries changed before that first call are overwritten below.
    if (!g_initDone.compare_exchange_strong(expected, 1)) return NV_ThreadLocalSlotStatus();
    // 1. The runtime slot (a compiler thread_local, always there) and the start-up thread's
    //    record.
    if (NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1)) rec->state = NV_THREAD_STATE_STARTUP;
    // 2. The environment lock.
    NV_MutexObjInit(&g_envMutex, 0);
    // 3. The optional platform facilities.
    g_caps = kPlatformCaps;
    return NV_ThreadLocalSlotStatus();
}

// ---- Threads ------------------------------------------------------------------------------

namespace {

// Drop one reference; the last one releases the pthread (reaped by a join, or detached here)
// and frees the record. fromThread: the thread itself drops its own reference.
NV_RESULT ThreadRelease(NV_THREAD_REC* rec, bool fromThread)
{
    // NV_AtomicSub gives the count before the subtraction, so 1 marks the last holder. A started
    // thread has two references: its own and that of the handle. If the handle is detached first
    // (2 to 1), the thread itself frees the record when it ends (1 to 0).
    if (NV_AtomicSub(&rec->refs, 1) != 1) return NV_SUCCESS;
    NV_RESULT result = NV_SUCCESS;
    // A joined pthread is already reaped and its handle no longer valid, so detaching is only for
    // threads nobody joined.
    if (!rec->joined) {
        int rc = pthread_detach(fromThread ? pthread_self() : rec->handle);
        if (rc != 0) result = NV_LIBC_FAIL(kCtx, "pthread_detach", rc);
    }
    NV_MemFree(rec);
    return result;
}

// Main of a normal thread: publishes its id, puts a record on its own stack into the slot, runs
// the entry directly or through the hooks, then runs the clean-up list. NV_ThreadExit repeats the
// closing steps, since pthread_exit does not come back here; keep the two in step.
void* NormalThreadMain(void* p)
{
    auto* rec = static_cast<NV_THREAD_REC*>(p);
    // The release store pairs with the acquire loads in NV_ThreadGetId and NV_ThreadJoin. Until it
    // happens the id is 0 from the zeroed allocation.
    __atomic_store_n(&rec->id, static_cast<uint32_t>(::gettid()), __ATOMIC_RELEASE);
    NV_ExceptionFilterReinstall();

    // Stays -1 when the slot cannot be set; the entry is then not run and a joiner reads -1.
    int32_t exitCode = -1;
    NV_THREAD_LOCAL local;
    std::memset(&local, 0, sizeof local);
    local.thread = rec;
    local.cleanup.next = local.cleanup.prev = &local.cleanup;
    if (NV_ThreadLocalSlotStatus() == NV_SUCCESS && NV_TlsSetThreadRecord(&local)) {
        rec->local = &local;
        if (rec->hooks) {
            local.state = NV_THREAD_STATE_HOOK;
            exitCode = rec->hooks->run(rec->hooks, local.hookContext, rec->entry, rec->argument);
        } else {
            local.state = NV_THREAD_STATE_ENTRY;
            exitCode = rec->entry(rec->argument);
        }
        // Must run while the slot still points to local and the state is still ENTRY or HOOK,
        // because the functions may register more clean-ups through the slot.
        NV_ThreadRunAtExit(&local);
        rec->local = nullptr;
        NV_TlsSetThreadRecord(nullptr);
    }
    // The exit code has to be stored before the release, which may free the record.
    rec->exitCode = exitCode;
    ThreadRelease(rec, true);
    return nullptr;
}

void* LightThreadMain(void* p)
{
    auto* rec = static_cast<NV_THREAD_REC*>(p);
    // Entry and argument are copied out because the release below may free the record before the
    // entry runs. A light thread sets no slot record, stores no id and keeps no exit code.
    NV_THREAD_ENTRY entry = rec->entry;
    void* argument = rec->argument;
    ThreadRelease(rec, true);
    entry(argument);
    return nullptr;
}

}  // namespace

void NV_ThreadAttrDefaults(NV_THREAD_ATTR* attributes)
{
    NV_MutexObjLock(&g_runtimeMutex);
    *attributes = g_defaultAttr;
    NV_MutexObjUnlock(&g_runtimeMutex);
}

// Null resets only the stack size; the other default attributes keep their values.
NV_RESULT NV_ThreadAttrSetDefaults(const NV_THREAD_ATTR* attributes)
{
    NV_MutexObjLock(&g_runtimeMutex);
    if (attributes) g_defaultAttr = *attributes;
    else g_defaultAttr.stackSize = 0;
    NV_MutexObjUnlock(&g_runtimeMutex);
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadAttrCreate(NV_THREAD_ATTR** out)
{
    if (!out) return NV_EINVAL;
    *out = static_cast<NV_THREAD_ATTR*>(NV_MemMalloc(sizeof(NV_THREAD_ATTR)));
    if (!*out) return NV_ENOMEM;
    NV_ThreadAttrDefaults(*out);
    return NV_SUCCESS;
}

// A null source means the current process defaults, not an empty set of attributes.
NV_RESULT NV_ThreadAttrCopy(NV_THREAD_ATTR* destination, const NV_THREAD_ATTR* source)
{
    if (!destination) return NV_EINVAL;
    if (source) *destination = *source;
    else NV_ThreadAttrDefaults(destination);
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadAttrDestroy(NV_THREAD_ATTR** attributes)
{
    if (attributes && *attributes) {
        NV_MemFree(*attributes);
        *attributes = nullptr;
    }
    return NV_SUCCESS;
}

NV_RESULT NV_IntAttrSet(int32_t* word, int32_t value)
{
    if (!word) return NV_EINVAL;
    *word = value;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadAttrSetHooks(NV_THREAD_ATTR* attributes, const NV_THREAD_HOOKS* hooks)
{
    if (!attributes) return NV_EINVAL;
    attributes->hooks = hooks;
    return NV_SUCCESS;
}

// The first call gives NV_SUCCESS and later ones NV_FINISHED, so a result other than 0 is not a
// failure here.
NV_RESULT NV_SystemBindOnce()
{
    return NV_CallOnce(BindSystem, &g_bindOnce);
}

NV_RESULT NV_ThreadRuntimeCheck()
{
    if (NV_RESULT status = NV_ThreadLocalSlotStatus()) return status;
    return NV_RuntimeCaps()->condVariables ? NV_SUCCESS : NV_EOPNOTSUPP;
}

// Gives a thread the runtime did not start a record that NV_ThreadAtExit accepts. The start-up
// thread, threads the runtime started and threads already adopted get NV_EALREADY.
NV_RESULT NV_ThreadAdopt()
{
    NV_SystemBindOnce();
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1);
    if (!rec) return NV_ENOMEM;
    if (rec->state != NV_THREAD_STATE_FOREIGN) return NV_EALREADY;
    rec->state = NV_THREAD_STATE_ADOPTED;
    return NV_SUCCESS;
}

// A null pointer asks about the calling thread; a pointer to a null handle gives 0. For a real
// handle the kind follows from whether the thread was started with hooks.
uint8_t NV_ThreadKind(const NV_THREAD* thread)
{
    if (thread) {
        if (!*thread) return 0;
        return (*thread)->hooks ? NV_THREAD_STATE_HOOK : NV_THREAD_STATE_ENTRY;
    }
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    return rec ? static_cast<uint8_t>(rec->state) : 0;
}

int NV_ThreadIsReferenced()
{
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    if (!rec || !rec->thread) return 0;
    if (rec->state != NV_THREAD_STATE_ENTRY && rec->state != NV_THREAD_STATE_HOOK) return 0;
    // The running thread holds one reference itself, so a count above 1 means its handle has not
    // been joined or released yet.
    return NV_AtomicLoad(&rec->thread->refs) > 1 ? 1 : 0;
}

// The handle is cleared even when the detach reports a failure, because the reference is gone
// either way.
NV_RESULT NV_ThreadRelease(NV_THREAD* thread)
{
    if (!thread || !*thread) return NV_EINVAL;
    NV_RESULT rc = NV_ThreadDetach(*thread);
    *thread = nullptr;
    return rc;
}

// Ends the calling thread early, doing what NormalThreadMain would do after the entry: store the
// code, run the clean-up list, clear the slot, drop the reference. The exit hook runs first, while
// the record is complete. Threads in other states, and those without a record, go straight to
// pthread_exit.
void NV_ThreadExit(int32_t exitCode)
{
    NV_THREAD_LOCAL* local = NV_TraceGetThreadState(0);
    if (local && local->thread &&
        (local->state == NV_THREAD_STATE_ENTRY || local->state == NV_THREAD_STATE_HOOK)) {
        NV_THREAD_REC* rec = local->thread;
        rec->exitCode = exitCode;
        if (local->state == NV_THREAD_STATE_HOOK && rec->hooks && rec->hooks->exit)
            rec->hooks->exit(rec->hooks, local->hookContext, exitCode);
        NV_ThreadRunAtExit(local);
        rec->local = nullptr;
        NV_TlsSetThreadRecord(nullptr);
        ThreadRelease(rec, true);
    }
    pthread_exit(nullptr);
}

NV_RESULT NV_ThreadStartDefault(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument, size_t size,
                                const NV_THREAD_ATTR* attributes)
{
    if (NV_RESULT status = NV_ThreadLocalSlotStatus()) return status;
    NV_THREAD_ATTR attr;
    if (attributes) attr = *attributes;
    else NV_ThreadAttrDefaults(&attr);
    if (!entry) return NV_EINVAL;
    bool light = attr.kind == NV_THREAD_KIND_LIGHT;
    // A light thread cannot have a handle, as it leaves no exit code and drops its record at once.
    // It cannot have copied data either, because the copy would live in that record.
    if (light && (out || size != 0)) return NV_EINVAL;

    // Keeps the sum in the allocation below from wrapping round to a small block.
    if (size > SIZE_MAX - sizeof(NV_THREAD_REC)) return NV_ENOMEM;
    auto* rec = static_cast<NV_THREAD_REC*>(NV_MemMallocZero(sizeof(NV_THREAD_REC) + size));
    if (!rec) {
        if (out) *out = nullptr;
        return NV_ENOMEM;
    }
    // One reference for the new thread and one for the creator. Both must exist before
    // pthread_create, since the thread may finish before that call returns.
    rec->refs = 2;
    rec->entry = entry;
    rec->hooks = attr.hooks;
    rec->argument = argument;
    // With a size, the data is copied into the space right behind the record, so the caller's
    // buffer may go away after the start. A null argument with a size gives the entry a zeroed
    // block. With size 0 the pointer is passed on as it is.
    if (size != 0) {
        void* copy = rec + 1;
        if (argument) std::memcpy(copy, argument, size);
        rec->argument = copy;
    }

    pthread_attr_t pattr;
    pthread_attr_init(&pattr);
    if (attr.stackSize != 0) {
        // Raised to the minimum because pthread_attr_setstacksize refuses smaller values: a
        // request of 1 byte becomes PTHREAD_STACK_MIN. A size of 0 leaves the platform's default.
        size_t stack = attr.stackSize < static_cast<size_t>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN
                                                                                : attr.stackSize;
        pthread_attr_setstacksize(&pattr, stack);
    }
    pthread_t handle;
    int rc = nv_sys.pthread_create(&handle, &pattr, light ? LightThreadMain : NormalThreadMain, rec);
    pthread_attr_destroy(&pattr);
    if (rc != 0) {
        // No thread exists to drop the second reference, so the record is freed directly and not
        // through ThreadRelease.
        NV_MemFree(rec);
        if (out) *out = nullptr;
        return NV_LIBC_FAIL(kCtx, "pthread_create", rc);
    }
    rec->handle = handle;  // read only by other threads (see NV_ThreadJoin)
    // Without a handle nobody can join, so the creator's reference goes now and whichever side is
    // last detaches the pthread.
    if (!out) return ThreadRelease(rec, false);
    *out = rec;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadStart(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument, size_t size,
                         const NV_THREAD_ATTR* attributes)
{
    if (NV_RESULT status = NV_ThreadLocalSlotStatus()) return status;
    NV_THREAD_ATTR attr;
    if (attributes) attr = *attributes;
    else NV_ThreadAttrDefaults(&attr);
    if (attr.hooks && attr.hooks->create) {
        // The create hook may take over the start. Any result but NV_CONTINUE, success included,
        // is final, so the hook must then have filled in the handle itself.
        NV_RESULT rc = attr.hooks->create(attr.hooks, out, entry, argument, size, &attr);
        if (rc != NV_CONTINUE) return rc;
    }
    return NV_ThreadStartDefault(out, entry, argument, size, &attr);
}

NV_RESULT NV_ThreadInit(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument,
                        const NV_THREAD_ATTR* attributes)
{
    return NV_ThreadStart(out, entry, argument, 0, attributes);
}

NV_RESULT NV_ThreadInitEx(NV_THREAD* out, NV_THREAD_ENTRY entry, const void* data, size_t size,
                          const NV_THREAD_ATTR* attributes)
{
    return NV_ThreadStart(out, entry, const_cast<void*>(data), size, attributes);
}

NV_RESULT NV_ThreadDetach(NV_THREAD thread)
{
    if (!thread) return NV_EINVAL;
    return ThreadRelease(thread, false);
}

NV_RESULT NV_ThreadJoin(NV_THREAD* thread, int32_t* exitCode)
{
    if (!thread || !*thread) return NV_EINVAL;
    NV_THREAD_REC* rec = *thread;
    int32_t code;
    // A thread joining itself is refused before the handle is read: the creator stores the
    // handle after pthread_create returns, which the new thread may not have seen yet.
    int rc = __atomic_load_n(&rec->id, __ATOMIC_ACQUIRE) == static_cast<uint32_t>(::gettid())
                 ? EDEADLK
                 : pthread_join(rec->handle, nullptr);
    // On a failure that is returned, the handle and its reference stay with the caller.
    if (rc != 0) {
        NV_RESULT r = NV_LIBC_FAIL(kCtx, "pthread_join", rc);
        if (r != NV_SUCCESS) return r;
        code = 0;
    } else {
        // Tells ThreadRelease not to detach the reaped pthread. The exit code is read here because
        // the release below can free the record.
        rec->joined = 1;
        code = rec->exitCode;
    }
    ThreadRelease(rec, false);
    *thread = nullptr;
    if (exitCode) *exitCode = code;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadAtExit(NV_THREAD_ATEXIT_FN function, void* data, uintptr_t reserved)
{
    if (!function || reserved != 0) return NV_EINVAL;
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    // Foreign threads must call NV_ThreadAdopt first, and the start-up thread is refused.
    if (!rec || rec->state == NV_THREAD_STATE_FOREIGN || rec->state == NV_THREAD_STATE_STARTUP)
        return NV_EOPNOTSUPP;
    auto* e = static_cast<NV_CLEANUP_ENTRY*>(NV_MemMalloc(sizeof(NV_CLEANUP_ENTRY)));
    if (!e) return NV_ENOMEM;
    e->function = function;
    e->data = data;
    // Linked in at the head, which gives the newest-first order in NV_ThreadRunAtExit.
    e->link.next = rec->cleanup.next;
    e->link.prev = &rec->cleanup;
    rec->cleanup.next->prev = &e->link;
    rec->cleanup.next = &e->link;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadRunAtExit(NV_THREAD_LOCAL* record)
{
    if (!record) return NV_EINVAL;
    if (record->state == NV_THREAD_STATE_FOREIGN || record->state == NV_THREAD_STATE_STARTUP)
        return NV_EOPNOTSUPP;
    // Newest first; a function may register more, which then run too.
    while (record->cleanup.next != &record->cleanup) {
        NV_CLEANUP_LINK* link = record->cleanup.next;
        // Unlinked, copied and freed before the call, so the function finds a consistent list.
        // With A then B registered, B runs first; if B registers C, C runs before A.
        link->prev->next = link->next;
        link->next->prev = link->prev;
        // The cast needs link to stay the first member of NV_CLEANUP_ENTRY.
        auto* e = reinterpret_cast<NV_CLEANUP_ENTRY*>(link);
        NV_THREAD_ATEXIT_FN fn = e->function;
        void* data = e->data;
        NV_MemFree(e);
        fn(data);
    }
    return NV_SUCCESS;
}

uint32_t NV_ThreadGetId(const NV_THREAD* thread)
{
    // Without a thread this is the caller's own id. The wait below ends because light threads,
    // which never store an id, have no handle to pass in.
    if (!thread || !*thread) return static_cast<uint32_t>(::gettid());
    // The thread stores its id as its first act; wait for that briefly.
    uint32_t id;
    while ((id = __atomic_load_n(&(*thread)->id, __ATOMIC_ACQUIRE)) == 0) sched_yield();
    return id;
}

uint32_t NV_ProcessGetId()
{
    return static_cast<uint32_t>(::getpid());
}

NV_RESULT NV_Sleep(uint32_t ms)
{
    struct timespec request;
    // For 1500 ms this gives 1 second and 500000000 nanoseconds, which keeps tv_nsec below the one
    // thousand million nanosleep demands.
    request.tv_sec = ms / 1000;
    request.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    if (nv_sys.nanosleep(&request, nullptr) == 0) return NV_SUCCESS;
    int err = errno;
    // An interrupted sleep is reported untraced and not resumed; the time left is not passed back.
    if (err == EINTR) return NV_EINTR;
    return NV_LIBC_FAIL(kCtx, "nanosleep", err);
}

// ---- Thread-local keys --------------------------------------------------------------------

NV_RESULT NV_TlsCreate(NV_TLS_KEY* out, uintptr_t)
{
    *out = nullptr;
    auto* k = static_cast<NV_TLS_KEY_REC*>(NV_MemMalloc(sizeof(NV_TLS_KEY_REC)));
    if (!k) return NV_ENOMEM;
    // No destructor is given, so a value still set when a thread ends is not freed by the key.
    int rc = nv_sys.pthread_key_create(&k->key, nullptr);
    if (rc != 0) {
        NV_MemFree(k);
        return rc == ENOMEM ? NV_ENOMEM : NV_EAGAIN;
    }
    *out = k;
    return NV_SUCCESS;
}

NV_RESULT NV_TlsFree(NV_TLS_KEY_REC* key)
{
    if (!key) return NV_EINVAL;
    int rc = pthread_key_delete(key->key);
    // Overwritten so that the record no longer names a key number the system may hand out again.
    // The record itself stays allocated until NV_TlsDestroy.
    key->key = static_cast<pthread_key_t>(-1);
    return rc == 0 ? NV_SUCCESS : NV_ErrorFromErrno(rc);
}

NV_RESULT NV_TlsDestroy(NV_TLS_KEY* key)
{
    if (!key || !*key) return NV_EINVAL;
    NV_TlsFree(*key);
    NV_MemFree(*key);
    *key = nullptr;
    return NV_SUCCESS;
}

// A missing key and a value that was never set both give null with NV_SUCCESS.
NV_RESULT NV_TlsGet(const NV_TLS_KEY* key, void** value)
{
    *value = key && *key ? pthread_getspecific((*key)->key) : nullptr;
    return NV_SUCCESS;
}

NV_RESULT NV_TlsSet(const NV_TLS_KEY* key, void* value)
{
    if (!key || !*key) return NV_EINVAL;
    return pthread_setspecific((*key)->key, value) == 0 ? NV_SUCCESS : NV_EINVAL;
}

// ---- Call-once ----------------------------------------------------------------------------

NV_RESULT NV_CallOnce(NV_ONCE_FN function, NV_ONCE* once)
{
    NV_RESULT rc = NV_MutexObjLock(&g_runtimeMutex);
    if (rc != NV_SUCCESS) return rc;
    // A finished once returns here without touching g_onceMutex, so it does not wait behind
    // another once-function that is still running.
    if (NV_AtomicLoad(once) == 1) {
        NV_MutexObjUnlock(&g_runtimeMutex);
        return NV_FINISHED;
    }
    if (!g_onceMutex) {
        rc = NV_MutexCreate(&g_onceMutex, 0);
        if (rc != NV_SUCCESS) {
            NV_MutexObjUnlock(&g_runtimeMutex);
            return rc;
        }
    }
    // Released before g_onceMutex is taken. The order is g_onceMutex first, then g_runtimeMutex;
    // holding both the other way round could deadlock with the code below.
    NV_MutexObjUnlock(&g_runtimeMutex);

    // One once-function at a time in the whole process; recursive, so a function that calls
    // NV_CallOnce gets through to the check below.
    rc = NV_MutexLock(&g_onceMutex);
    if (rc != NV_SUCCESS) return rc;
    NV_MutexObjLock(&g_runtimeMutex);
    NV_RESULT result;
    int32_t state = NV_AtomicLoad(once);
    if (state != 0) {
        // Only the thread running the function can see 2 here, since it alone gets through the
        // recursive g_onceMutex: the function has called NV_CallOnce for its own once word.
        result = state == 2 ? NV_EDEADLK : NV_FINISHED;
    } else {
        NV_AtomicStore(once, 2);
        // Dropped during the call so that other threads can still use the default attributes and
        // finished once words.
        NV_MutexObjUnlock(&g_runtimeMutex);
        function();
        NV_MutexObjLock(&g_runtimeMutex);
        NV_AtomicStore(once, 1);
        result = NV_SUCCESS;
    }
    NV_MutexObjUnlock(&g_runtimeMutex);
    NV_MutexUnlock(&g_onceMutex);
    return result;
}

// ---- Environment --------------------------------------------------------------------------

NV_RESULT NV_EnvGet(char* buffer, size_t size, const char* name)
{
    if (!name) return NV_EINVAL;
    // Held until the copy is done, because getenv returns a pointer into the environment itself.
    // It only keeps out code that takes the same lock.
    NV_MutexObjLock(&g_envMutex);
    const char* value = std::getenv(name);
    NV_RESULT rc;
    if (!value) {
        // An unset variable leaves an empty string if the buffer has room for one; with size 0 the
        // buffer is not touched and may be null.
        if (size > 0) buffer[0] = '\0';
        rc = NV_NOTFOUND;
    } else {
        rc = NV_StrCopy(buffer, size, value);
    }
    NV_MutexObjUnlock(&g_envMutex);
    return rc;
}

// The caller owns the returned copy. The result is cleared before the name is checked, so it is
// null after a missing name, an unset variable or a failed allocation.
NV_RESULT NV_EnvGetCopy(char** result, const char* name)
{
    if (!result) return NV_EINVAL;
    *result = nullptr;
    if (!name) return NV_EINVAL;
    NV_MutexObjLock(&g_envMutex);
    const char* value = std::getenv(name);
    NV_RESULT rc = NV_NOTFOUND;
    if (value) {
        *result = NV_StrDup(value);
        rc = *result ? NV_SUCCESS : NV_ENOMEM;
    }
    NV_MutexObjUnlock(&g_envMutex);
    return rc;
}
