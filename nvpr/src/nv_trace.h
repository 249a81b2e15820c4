// nv_trace.h - trace messages and their dispatch to registered handlers.
//
// Every diagnostic of the runtime and of the libraries above it is a trace message: a record
// built on the producer's stack with a chain of parts (what failed, where, and the calling
// thread's trace-context stack), handed synchronously to up to 16 registered handlers. The
// runtime itself never prints; the module's trace routing registers the handler that renders.
//
// Thread-safety: NV_TraceDispatch may be called from any thread; handlers must cope with being
// called from several threads at once. A handler that raises a trace message itself gets 301
// back (the per-thread busy flag). The handler table has no lock: change it at start-up only.
// Messages and parts are valid only during the dispatch; a handler that keeps anything copies it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// Every part starts with its kind text and the next part of the chain.
struct NV_TRACE_PART {
    const char* kind;
    NV_TRACE_PART* next;
};

// "NV_TRACEMSG_SRC": a source position or a pushed trace context.
struct NV_TRACE_CONTEXT {
    NV_TRACE_PART part;
    const char* context;
    const char* function;  // may be null
    const char* file;
    int32_t line;
};

// "NV_TRACEMSG_WIN32", "NV_TRACEMSG_LIBC", "NV_TRACEMSG_WINSOCK": a failed platform call.
struct NV_TRACE_CALL_ERROR {
    NV_TRACE_PART part;
    const char* call;
    int64_t error;
};

// "NV_TRACEMSG_ALLOC": a failed allocation or resize.
struct NV_TRACE_ALLOC {
    NV_TRACE_PART part;
    size_t size;
    const void* oldBlock;  // null for an allocation
    uint32_t flags;
};

// "NV_TRACEMSG_WIN32EXCEPTION": a fatal signal as the platform reported it.
struct NV_TRACE_EXCEPTION {
    NV_TRACE_PART part;
    const void* info;     // platform information (siginfo_t on this platform)
    const char* name;     // NV_ExceptionName of the code
    const void* address;  // faulting address
    uint32_t code;        // exception code
};

struct NV_TRACE_MSG {
    const char* kind;     // "NV_TRACEMSG"
    NV_TRACE_PART* first;
    const char* context;  // "nvpr/file", ...
    const char* text;     // may be empty
    const char* file;
    int32_t line;         // 0 = none
    int32_t level;        // 20 allocation failures and exceptions, 30 failed platform calls
};

struct NV_TRACE_HANDLER;
typedef NV_RESULT (*NV_TRACE_HANDLER_FN)(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* handler);
// A handler record: its first word is the function; the rest belongs to the handler
// (embed this as the first member of a larger record).
struct NV_TRACE_HANDLER {
    NV_TRACE_HANDLER_FN fn;
};

enum : unsigned {
    NV_TRACE_CMD_SET = 3,
    NV_TRACE_CMD_ADD = 5,
    NV_TRACE_CMD_REMOVE = 6,
    NV_TRACE_CMD_FRONT = 0x10,
    NV_TRACE_CMD_BACK = 0x20,
    NV_TRACE_CMD_RESET = 0x5000,  // only the default handler again
    NV_TRACE_CMD_EMPTY = 0x6000,  // no handler at all
};
enum { NV_TRACE_MAX_HANDLERS = 16 };

extern const char NV_TRACEMSG_KIND[];            // "NV_TRACEMSG"
extern const char NV_TRACEMSG_SRC_KIND[];        // "NV_TRACEMSG_SRC"
extern const char NV_TRACEMSG_LIBC_KIND[];       // "NV_TRACEMSG_LIBC"
extern const char NV_TRACEMSG_WIN32_KIND[];      // "NV_TRACEMSG_WIN32"
extern const char NV_TRACEMSG_WINSOCK_KIND[];    // "NV_TRACEMSG_WINSOCK"
extern const char NV_TRACEMSG_ALLOC_KIND[];      // "NV_TRACEMSG_ALLOC"
extern const char NV_TRACEMSG_EXCEPTION_KIND[];  // "NV_TRACEMSG_WIN32EXCEPTION"

const char* NV_TraceMsgKind();
const char* NV_TraceSrcKind();
const char* NV_TraceAllocKind();
// True when the part's kind text equals the given kind text.
bool NV_TracePartIs(const NV_TRACE_PART* part, const char* kind);

NV_RESULT NV_TraceDispatch(const NV_TRACE_MSG* msg);
NV_RESULT NV_TraceSetHandler(NV_TRACE_HANDLER* handler, const char* name, unsigned command);
NV_RESULT NV_TraceInstallHandler(NV_TRACE_HANDLER* handler);

NV_TRACE_CONTEXT* NV_TraceContextTop();
NV_RESULT NV_TraceContextPush(NV_TRACE_CONTEXT* node);
NV_RESULT NV_TraceContextPop();

// Dispatch a message (empty text) with a call-error part and its source part; return the
// raw error unchanged, so the caller can translate it: NV_ErrorFromErrno(NV_TraceLibcError(...)).
uint32_t NV_TraceWin32Error(int level, const char* context, const char* call, uint32_t error,
                            const char* file, int line);
int NV_TraceLibcError(int level, const char* context, const char* call, int err,
                      const char* file, int line);
int NV_TraceWinsockError(int level, const char* context, const char* call, int err,
                         const char* file, int line);

// 15 installs the exception trace hook (exception slot 1), 0 removes it, anything else gives 22.
// The hook dispatches a level-20 message (context "nvpr/win32exception", the exception's name as
// the text) with one "NV_TRACEMSG_WIN32EXCEPTION" part, then lets the exception go on to its
// default handling. It runs inside the fatal-signal handler: handlers see it on the faulting
// thread, after the crash report has been written.
NV_RESULT NV_TraceSetExceptionHook(int mode);

// The kind texts of the failed-call and exception parts.
const char* NV_TraceLibcKind();
const char* NV_TraceWin32Kind();
const char* NV_TraceWinsockKind();
const char* NV_TraceWin32ExceptionKind();

// Builds a message {"NV_TRACEMSG", first, tag, text, file, line, level} and dispatches it.
// Without a first part a context node {tag, function, file, line}, chained to the calling
// thread's innermost context, becomes the first part. Null tag, file and text count as "".
// Always 0, whatever the handlers return.
NV_RESULT NV_TraceMsgEmit(NV_TRACE_PART* first, int level, const char* tag, const char* function,
                          const char* file, int line, const char* text);

// A trace scope in the caller's frame (the C form of NV_TraceScope below): enter fills the node
// (a null tag counts as "") and pushes it, keeping the push result; leave pops the thread's
// innermost node only when that push succeeded, and marks the scope popped. Both return the
// record.
struct NV_TRACE_SCOPE {
    NV_TRACE_CONTEXT node;
    NV_RESULT pushResult;
    int32_t popped;
};
NV_TRACE_SCOPE* NV_TraceScopeEnter(NV_TRACE_SCOPE* scope, const char* tag, const char* function,
                                   const char* file, int line);
NV_TRACE_SCOPE* NV_TraceScopeLeave(NV_TRACE_SCOPE* scope);

// Fill a context node in place (kind "NV_TRACEMSG_SRC").
void NV_TraceContextInit(NV_TRACE_CONTEXT* node, const char* context, const char* function,
                         const char* file, int line);

// RAII helper for library functions that want to appear in the messages raised below them:
// pushes at construction and pops at destruction, only when the push succeeded.
class NV_TraceScope {
public:
    NV_TraceScope(const char* context, const char* function, const char* file, int line)
    {
        NV_TraceContextInit(&node_, context, function, file, line);
        pushed_ = NV_TraceContextPush(&node_) == NV_SUCCESS;
    }
    ~NV_TraceScope()
    {
        if (pushed_) NV_TraceContextPop();
    }
    NV_TraceScope(const NV_TraceScope&) = delete;
    NV_TraceScope& operator=(const NV_TraceScope&) = delete;

private:
    NV_TRACE_CONTEXT node_;
    bool pushed_;
};

// Report a failed C-library call of the runtime at level 30 and give its translation.
#define NV_LIBC_FAIL(ctx, call, err) \
    NV_ErrorFromErrno(NV_TraceLibcError(30, (ctx), (call), (err), __FILE__, __LINE__))
// The same naming the unit by the source text the traces carry (such as "nvpr\\src\\nv_file")
// rather than the build's file name.
#define NV_LIBC_FAIL_IN(ctx, call, err, unit) \
    NV_ErrorFromErrno(NV_TraceLibcError(30, (ctx), (call), (err), (unit), __LINE__))
