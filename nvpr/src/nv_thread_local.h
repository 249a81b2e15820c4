// nv_thread_local.h - threads, the runtime's own per-thread record, thread-local keys,
// call-once, sleeping, environment reads, and the runtime's start-up.
//
// Threads: an NV_THREAD record carries two references, the creator's and the thread's, so a
// thread can be joined or detached in any order; whichever reference goes last frees the record.
// Attributes may name a creation hook table that takes over the creation (and the run) of the
// threads it handles. A runtime thread keeps its NV_THREAD_LOCAL on its own stack and runs its
// clean-up functions (last registered first) when its entry returns.
//
// Each thread reaches its NV_THREAD_LOCAL through one process-wide slot. Threads the runtime did
// not start (the main thread, foreign threads) get records from a static pool of 8, handed out in
// order and never returned; once the pool is used up such threads get none, and callers fall
// back (trace dispatch puts a temporary record into the slot for the duration of one dispatch).
//
// Start-up: NV_RuntimeInit runs once, on the start-up thread, before any other runtime use that
// needs it (thread creation, the start-up thread's record, the environment lock, the capability
// table); it takes the place of the ordered chain of static initialisers. The capability table
// says which optional platform facilities the runtime uses; tests change it to reach the
// fall-backs (emulated condition variables, no call stack in crash reports, ...).
//
// Thread-safety: thread operations may be called from any thread; the record's reference count is
// atomic; the slot functions act on the calling thread's own slot; NV_CallOnce serialises every
// once-function of the process; NV_EnvGet serialises environment reads.
#pragma once

#include <cstdint>

#include <pthread.h>

#include <cstddef>

#include "nv_result.h"

struct NV_TRACE_CONTEXT;
struct NV_THREAD_REC;
struct NV_THREAD_HOOKS;

struct NV_CLEANUP_LINK {
    NV_CLEANUP_LINK* next;
    NV_CLEANUP_LINK* prev;
};

enum {
    NV_THREAD_STATE_FOREIGN = 0,   // a thread the runtime did not start
    NV_THREAD_STATE_STARTUP = 1,   // the thread that ran the runtime's start-up, or an adopted one
    NV_THREAD_STATE_ADOPTED = 1,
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
    char* printTarget;             // the string unit's print target (NV_StrPrintTarget)
    size_t printSize;
    char* tokenPosition;           // the string unit's tokenizer position (NV_StrToken)
};

enum { NV_THREAD_LOCAL_POOL = 8 };

// A clean-up entry of a runtime thread (circular list from NV_THREAD_LOCAL::cleanup).
typedef void (*NV_THREAD_ATEXIT_FN)(void* data);
struct NV_CLEANUP_ENTRY {
    NV_CLEANUP_LINK link;
    NV_THREAD_ATEXIT_FN function;
    void* data;
};

// ---- Threads ------------------------------------------------------------------------------

typedef int32_t (*NV_THREAD_ENTRY)(void* argument);

struct NV_THREAD_REC {
    pthread_t handle;
    uint32_t id;                  // kernel thread id, set by the thread as its first act
    int32_t refs;                 // 2 at creation: the creator's and the thread's
    const NV_THREAD_HOOKS* hooks;
    NV_THREAD_LOCAL* local;       // the running thread's record (set by the thread itself)
    int32_t exitCode;
    NV_THREAD_ENTRY entry;
    void* argument;               // points at the private copy when a size was given
    int32_t joined;               // the handle was reaped by a join
    // followed by the private copy of the argument bytes
};
typedef NV_THREAD_REC* NV_THREAD;

enum : int32_t { NV_THREAD_KIND_LIGHT = 28588 };  // detached, no record, no clean-up list

struct NV_THREAD_ATTR {
    size_t stackSize;             // 0 = the platform default
    const NV_THREAD_HOOKS* hooks; // or null
    int32_t kind;                 // NV_THREAD_KIND_LIGHT, anything else normal
};

// A creation hook table. create: 303 (NV_CONTINUE) when it did not handle the request (the
// default creation follows); any other result is returned as it is (0 = the hook started the
// thread). run: called on a new runtime thread instead of the entry; returns the exit code.
struct NV_THREAD_HOOKS {
    NV_RESULT (*create)(const NV_THREAD_HOOKS* table, NV_THREAD* out, NV_THREAD_ENTRY entry,
                        void* argument, size_t size, const NV_THREAD_ATTR* attributes);
    int32_t (*run)(const NV_THREAD_HOOKS* table, void** hookContext, NV_THREAD_ENTRY entry,
                   void* argument);
    // Optional: called by NV_ThreadExit on a thread started through the table.
    void (*exit)(const NV_THREAD_HOOKS* table, void** hookContext, int32_t exitCode);
};

// out null = detached. Attributes null = the process defaults.
NV_RESULT NV_ThreadInit(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument,
                        const NV_THREAD_ATTR* attributes);
// The thread gets a private copy of size bytes of data (zeroed bytes when data is null).
NV_RESULT NV_ThreadInitEx(NV_THREAD* out, NV_THREAD_ENTRY entry, const void* data, size_t size,
                          const NV_THREAD_ATTR* attributes);
NV_RESULT NV_ThreadStart(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument, size_t size,
                         const NV_THREAD_ATTR* attributes);
NV_RESULT NV_ThreadStartDefault(NV_THREAD* out, NV_THREAD_ENTRY entry, void* argument,
                                size_t size, const NV_THREAD_ATTR* attributes);
// Drops one reference; the last one frees the record. 22 for null.
NV_RESULT NV_ThreadDetach(NV_THREAD thread);
// Waits for the thread's end, takes its exit code, drops the creator's reference and clears the
// handle. 22 for a null handle; a failed wait leaves the handle.
NV_RESULT NV_ThreadJoin(NV_THREAD* thread, int32_t* exitCode);
void NV_ThreadAttrDefaults(NV_THREAD_ATTR* attributes);
// Under the runtime mutex: the process defaults become a copy of the attributes; null resets
// the defaults' stack size to 0. 0.
NV_RESULT NV_ThreadAttrSetDefaults(const NV_THREAD_ATTR* attributes);
// A heap attribute record filled with the process defaults (12 out of memory).
NV_RESULT NV_ThreadAttrCreate(NV_THREAD_ATTR** out);
// Copies source (null: the process defaults) into destination (null: 22).
NV_RESULT NV_ThreadAttrCopy(NV_THREAD_ATTR* destination, const NV_THREAD_ATTR* source);
// Frees and clears the handle; 0.
NV_RESULT NV_ThreadAttrDestroy(NV_THREAD_ATTR** attributes);
// Stores the value in the word (22 for null) - e.g. an attribute record's kind.
NV_RESULT NV_IntAttrSet(int32_t* word, int32_t value);
// Stores the creation-hook table (22 for null attributes).
NV_RESULT NV_ThreadAttrSetHooks(NV_THREAD_ATTR* attributes, const NV_THREAD_HOOKS* hooks);

// Gives the calling thread a per-thread record: 0 (kind 1), 12 when none can be had, 114 when
// the thread already has a kind.
NV_RESULT NV_ThreadAdopt();
// With a handle: 0 for an empty handle, 3 for a thread started through a creation hook, else 2.
// Without (null): the calling thread's kind (0 without a record).
uint8_t NV_ThreadKind(const NV_THREAD* thread);
// 1 when the calling thread is a runtime thread whose record another holder still references.
int NV_ThreadIsReferenced();
// Ends the calling thread: on a runtime thread the code becomes its exit code, the hook's exit
// function (if any) and the clean-up functions run and the thread drops its reference.
[[noreturn]] void NV_ThreadExit(int32_t exitCode);
// 22 for an empty handle; else NV_ThreadDetach and the handle cleared.
NV_RESULT NV_ThreadRelease(NV_THREAD* thread);
// The runtime slot's status; else 95 without native condition variables; else 0.
NV_RESULT NV_ThreadRuntimeCheck();
// Binds the optional platform facilities once (call-once result: 0 the first time, 301 later).
// Everything the runtime uses is linked on this platform; the capability table says what is
// switched on.
NV_RESULT NV_SystemBindOnce();

// Clean-up functions of the calling runtime thread. 22 null function or non-zero reserved; 95 on
// the start-up thread, a foreign thread or without a runtime slot; 12 out of memory.
NV_RESULT NV_ThreadAtExit(NV_THREAD_ATEXIT_FN function, void* data, uintptr_t reserved);
// Runs and frees the record's clean-up functions, last registered first; 95 for states 0 and 1.
NV_RESULT NV_ThreadRunAtExit(NV_THREAD_LOCAL* record);

// The thread's id, or the calling thread's for null.
uint32_t NV_ThreadGetId(const NV_THREAD* thread);
uint32_t NV_ProcessGetId();

// Not cut short by anything but a signal handler: 4 (NV_EINTR) then, else 0.
NV_RESULT NV_Sleep(uint32_t ms);

// ---- Thread-local keys --------------------------------------------------------------------

struct NV_TLS_KEY_REC {
    pthread_key_t key;
};
typedef NV_TLS_KEY_REC* NV_TLS_KEY;

NV_RESULT NV_TlsCreate(NV_TLS_KEY* out, uintptr_t reserved);  // 11 none free, 12 no memory
// Releases the slot of the key record (the record stays; its slot number is cleared).
NV_RESULT NV_TlsFree(NV_TLS_KEY_REC* key);
NV_RESULT NV_TlsDestroy(NV_TLS_KEY* key);   // NV_TlsFree, then free and clear the handle
NV_RESULT NV_TlsGet(const NV_TLS_KEY* key, void** value);      // null when never set; always 0
NV_RESULT NV_TlsSet(const NV_TLS_KEY* key, void* value);       // 22 when refused

// ---- Call-once ----------------------------------------------------------------------------

// A once word, statically zero: 0 not run, 2 running, 1 done.
typedef int32_t NV_ONCE;
typedef NV_RESULT (*NV_ONCE_FN)();

// 0 when this call ran the function (its result is ignored), 301 when it had already run, 35
// when the function calls NV_CallOnce on its own word. Every once-function of the process runs
// under one lock, so another caller waits until the function has returned.
NV_RESULT NV_CallOnce(NV_ONCE_FN function, NV_ONCE* once);

// ---- Environment --------------------------------------------------------------------------

// 0, 34 when cut, 22 when the size is 0; an unset variable leaves an empty text (size > 0) and
// gives 304 (NV_NOTFOUND).
NV_RESULT NV_EnvGet(char* buffer, size_t size, const char* name);
// A heap copy of the value (NV_MemFree it) under the same lock: 0; 304 when not set; 12 without
// memory; 22 for a null argument. *result is null unless 0 is returned.
NV_RESULT NV_EnvGetCopy(char** result, const char* name);

// ---- Start-up and capabilities ------------------------------------------------------------

// Optional platform facilities; a facility switched off makes the runtime take its fall-back.
struct NV_RUNTIME_CAPS {
    int32_t condVariables;    // native condition variables (else emulated)
    int32_t rwLocks;          // native reader-writer locks (else emulated)
    int32_t rangeLocks;       // shared byte-range locks (else every range lock is exclusive)
    int32_t vectoredHandlers; // exception slots registered ahead of the runtime's filter
    int32_t stackBackTrace;   // call stacks in crash reports
};
// The process's table, writable (tests change it while no other thread uses the runtime).
NV_RUNTIME_CAPS* NV_RuntimeCaps();

// The runtime's start-up, in order: the start-up thread's record (state 1), the environment
// lock, the capability table. Runs once; later calls do nothing. Returns the slot status.
NV_RESULT NV_RuntimeInit();

// The calling thread's slot set to a record (or cleared with null); returns the record, or null
// when the slot is missing.
NV_THREAD_LOCAL* NV_TlsSetThreadRecord(NV_THREAD_LOCAL* record);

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
// Tests only: every pooled record is free again; a calling thread that held one gets a fresh one
// of the same kind (the first). Only while no other thread that took a pooled record still runs.
void NV_ThreadLocalResetPoolForTest();
