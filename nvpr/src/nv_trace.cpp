// nv_trace.cpp - handler table, per-thread context stack and the dispatch core.
#include "nv_trace.h"

#include <cstring>
#include <mutex>

#include "nv_crash.h"
#include "nv_thread_local.h"

// Builds trace messages on the caller's stack as chains of parts and hands them synchronously to a
// table of named handlers. Failed calls, exceptions and plain texts all end in NV_TraceDispatch,
// which picks a busy flag (in the thread's record, in a temporary record, or process-wide under a
// mutex) and runs the handlers in table order. Pushed contexts form a linked list hanging from the
// thread's record, and the builders here link a message's chain to its top. The nodes belong to
// the callers and are linked, not copied, so each must stay valid until it is popped.
const char NV_TRACEMSG_KIND[] = "NV_TRACEMSG";
const char NV_TRACEMSG_SRC_KIND[] = "NV_TRACEMSG_SRC";
const char NV_TRACEMSG_LIBC_KIND[] = "NV_TRACEMSG_LIBC";
const char NV_TRACEMSG_WIN32_KIND[] = "NV_TRACEMSG_WIN32";
const char NV_TRACEMSG_WINSOCK_KIND[] = "NV_TRACEMSG_WINSOCK";
const char NV_TRACEMSG_ALLOC_KIND[] = "NV_TRACEMSG_ALLOC";
const char NV_TRACEMSG_EXCEPTION_KIND[] = "NV_TRACEMSG_WIN32EXCEPTION";

namespace {

// Returning NV_SUCCESS rather than NV_FINISHED lets handlers placed after this one still see the
// message.
NV_RESULT DefaultHandlerFn(const NV_TRACE_MSG*, NV_TRACE_HANDLER*)
{
    return NV_SUCCESS;
}

NV_TRACE_HANDLER g_defaultHandler = {DefaultHandlerFn};

struct HandlerEntry {
    NV_TRACE_HANDLER* handler;
    const char* name;
};

// The default handler sits under the empty name, the same name NV_TraceInstallHandler uses, so
// installing a handler replaces it in place. The count below must match the entries filled here.
HandlerEntry g_table[NV_TRACE_MAX_HANDLERS] = {{&g_defaultHandler, ""}};
int g_count = 1;

// Last fall-back of the dispatch when a thread has no runtime slot at all.
std::mutex g_dispatchMutex;
// Read and changed only while g_dispatchMutex is held.
int32_t g_processBusy = 0;

NV_RESULT DispatchCore(int32_t* busy, const NV_TRACE_MSG* msg)
{
    // A handler that raises a message on the same thread arrives here again with the flag set and
    // is turned back, which prevents endless recursion.
    if (*busy) return NV_FINISHED;
    *busy = 1;
    // This value is returned when no handler runs; otherwise the result is that of the last
    // handler called.
    NV_RESULT rc = NV_FINISHED;
    for (int i = 0; i < g_count; ++i) {
        NV_TRACE_HANDLER* h = g_table[i].handler;
        if (!h || !h->fn) continue;
        rc = h->fn(msg, h);
        // NV_FINISHED ends the round and hides the message from later handlers. Any other result,
        // an error included, lets the loop go on.
        if (rc == NV_FINISHED) break;
    }
    *busy = 0;
    return rc;
}

}  // namespace

const char* NV_TraceMsgKind() { return NV_TRACEMSG_KIND; }
const char* NV_TraceSrcKind() { return NV_TRACEMSG_SRC_KIND; }
const char* NV_TraceAllocKind() { return NV_TRACEMSG_ALLOC_KIND; }
const char* NV_TraceLibcKind() { return NV_TRACEMSG_LIBC_KIND; }
const char* NV_TraceWin32Kind() { return NV_TRACEMSG_WIN32_KIND; }
const char* NV_TraceWinsockKind() { return NV_TRACEMSG_WINSOCK_KIND; }
const char* NV_TraceWin32ExceptionKind() { return NV_TRACEMSG_EXCEPTION_KIND; }

bool NV_TracePartIs(const NV_TRACE_PART* part, const char* kind)
{
    // Compares the text, not the pointer, so a producer with its own copy of the kind string still
    // matches.
    return part && part->kind && kind && std::strcmp(part->kind, kind) == 0;
}

NV_RESULT NV_TraceSetHandler(NV_TRACE_HANDLER* handler, const char* name, unsigned command)
{
    // The two whole-table commands are compared in full before the low bits are masked out: 0x5000
    // & 7 is 0, which would otherwise be taken as SET.
    if (command == NV_TRACE_CMD_EMPTY) {
        std::memset(g_table, 0, sizeof g_table);
        g_count = 0;
        return NV_SUCCESS;
    }
    if (command == NV_TRACE_CMD_RESET) {
        std::memset(g_table, 0, sizeof g_table);
        g_table[0] = {&g_defaultHandler, ""};
        g_count = 1;
        return NV_SUCCESS;
    }
    unsigned op = command & 7u;
    // A null handler turns command 0 into 6, a removal. Combined with SET (3 | 6) or ADD (5 | 6)
    // it gives 7, which the switch refuses with NV_EINVAL.
    if (!handler) op |= 6u;
    // A command with position bits alone, such as 0x10, counts as SET.
    if (op == 0) op = 3;
    if (!name) name = "";

    int found = -1;
    for (int i = 0; i < g_count; ++i) {
        if (std::strcmp(g_table[i].name ? g_table[i].name : "", name) == 0) {
            found = i;
            break;
        }
    }

    bool add = false;
    switch (op) {
    case NV_TRACE_CMD_REMOVE:
        if (found < 0) return NV_ENOENT;
        // Closing the gap keeps the entries dense and in order, as the search and the dispatch
        // loop walk from 0 to g_count.
        for (int i = found; i + 1 < g_count; ++i) g_table[i] = g_table[i + 1];
        g_table[g_count - 1] = {nullptr, nullptr};
        --g_count;
        return NV_SUCCESS;
    case NV_TRACE_CMD_SET:
        if (found >= 0) {
            // A replaced entry keeps its place, so the position bits matter for new names alone.
            // The table stores both pointers without copying, so handler and name must outlive the
            // entry.
            g_table[found] = {handler, name};
            return NV_SUCCESS;
        }
        add = true;
        break;
    case NV_TRACE_CMD_ADD:
        if (found >= 0) return NV_EEXIST;
        add = true;
        break;
    default:
        return NV_EINVAL;
    }
    if (!add) return NV_EINVAL;
    if (g_count >= NV_TRACE_MAX_HANDLERS) return NV_ENOMEM;
    unsigned where = command & 0x30u;
    // New entries go to the back unless the front bit 0x10 is set; with both position bits (0x30)
    // the front wins.
    int pos = (where == 0x10u || where == 0x30u) ? 0 : g_count;
    // Moves from the top down so that no entry is overwritten before it is copied: with two
    // entries and position 0, 1 goes to 2, then 0 to 1.
    for (int i = g_count; i > pos; --i) g_table[i] = g_table[i - 1];
    g_table[pos] = {handler, name};
    ++g_count;
    return NV_SUCCESS;
}

NV_RESULT NV_TraceInstallHandler(NV_TRACE_HANDLER* handler)
{
    return NV_TraceSetHandler(handler, "", NV_TRACE_CMD_SET);
}

NV_RESULT NV_TraceDispatch(const NV_TRACE_MSG* msg)
{
    if (NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1)) return DispatchCore(&rec->traceBusy, msg);

    if (NV_ThreadLocalSlotStatus() == NV_SUCCESS) {
        // Pool used up: a temporary record serves this one dispatch.
        NV_THREAD_LOCAL temp;
        std::memset(&temp, 0, sizeof temp);
        // The links point at the record itself, the form of an empty circular list; zeroed links
        // would not be one.
        temp.cleanup.next = temp.cleanup.prev = &temp.cleanup;
        NV_ThreadLocalSetSlot(&temp);
        NV_RESULT rc = DispatchCore(&temp.traceBusy, msg);
        // The slot must be cleared before this block ends, or it would keep pointing at a dead
        // stack record.
        NV_ThreadLocalSetSlot(nullptr);
        return rc;
    }

    std::lock_guard<std::mutex> lock(g_dispatchMutex);
    return DispatchCore(&g_processBusy, msg);
}

NV_TRACE_CONTEXT* NV_TraceContextTop()
{
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0);
    return rec ? rec->traceTop : nullptr;
}

NV_RESULT NV_TraceContextPush(NV_TRACE_CONTEXT* node)
{
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1);
    if (!rec) return NV_EOPNOTSUPP;
    // Overwrites whatever link the node had, so a node can be on one stack at a time, and once.
    node->part.next = rec->traceTop ? &rec->traceTop->part : nullptr;
    rec->traceTop = node;
    return NV_SUCCESS;
}

NV_RESULT NV_TraceContextPop()
{
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1);
    if (!rec) return NV_EOPNOTSUPP;
    if (!rec->traceTop) return NV_ENOENT;
    // The cast holds because the part is the first member of NV_TRACE_CONTEXT and pushing accepts
    // context nodes only.
    rec->traceTop = reinterpret_cast<NV_TRACE_CONTEXT*>(rec->traceTop->part.next);
    return NV_SUCCESS;
}

void NV_TraceContextInit(NV_TRACE_CONTEXT* node, const char* context, const char* function,
                         const char* file, int line)
{
    node->part.kind = NV_TRACEMSG_SRC_KIND;
    node->part.next = nullptr;
    node->context = context;
    node->function = function;
    node->file = file;
    node->line = line;
}

namespace {

// The chain runs from the call error to its source position and on to the thread's pushed
// contexts, innermost first.
void DispatchCallError(const char* kind, int level, const char* context, const char* call,
                       int64_t error, const char* file, int line)
{
    NV_TRACE_CONTEXT src;
    NV_TraceContextInit(&src, context, "", file, line);
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    // The source node is linked to the stack top but not pushed, so the thread's stack stays
    // unchanged and needs no pop afterwards.
    src.part.next = top ? &top->part : nullptr;

    NV_TRACE_CALL_ERROR part;
    part.part.kind = kind;
    part.part.next = &src.part;
    part.call = call;
    part.error = error;

    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &part.part, context, "", file, line, level};
    NV_TraceDispatch(&msg);
}

}  // namespace

uint32_t NV_TraceWin32Error(int level, const char* context, const char* call, uint32_t error,
                            const char* file, int line)
{
    DispatchCallError(NV_TRACEMSG_WIN32_KIND, level, context, call, error, file, line);
    return error;
}

int NV_TraceLibcError(int level, const char* context, const char* call, int err, const char* file,
                      int line)
{
    DispatchCallError(NV_TRACEMSG_LIBC_KIND, level, context, call, err, file, line);
    return err;
}

int NV_TraceWinsockError(int level, const char* context, const char* call, int err,
                         const char* file, int line)
{
    DispatchCallError(NV_TRACEMSG_WINSOCK_KIND, level, context, call, err, file, line);
    return err;
}

namespace {

int32_t ExceptionTraceHook(NV_EXCEPTION_POINTERS* pointers)
{
    const NV_EXCEPTION_RECORD* record = pointers->record;
    const char* name = NV_ExceptionName(record->code);
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();

    NV_TRACE_EXCEPTION part;
    part.part.kind = NV_TRACEMSG_EXCEPTION_KIND;
    part.part.next = top ? &top->part : nullptr;
    part.info = pointers->info;
    part.name = name;
    part.address = record->address;
    part.code = record->code;

    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &part.part, "nvpr/win32exception", name, nullptr, 0, 20};
    NV_TraceDispatch(&msg);
    return 0;  // the exception goes on to its default handling
}

}  // namespace

NV_RESULT NV_TraceSetExceptionHook(int mode)
{
    switch (mode) {
    case 15: return NV_ExceptionSlotSet(NV_EXCEPTION_SLOT_TRACE, ExceptionTraceHook);
    case 0: return NV_ExceptionSlotSet(NV_EXCEPTION_SLOT_TRACE, nullptr);
    default: return NV_EINVAL;
    }
}

NV_RESULT NV_TraceMsgEmit(NV_TRACE_PART* first, int level, const char* tag, const char* function,
                          const char* file, int line, const char* text)
{
    if (!tag) tag = "";
    if (!file) file = "";
    if (!text) text = "";
    // Declared outside the branch because the message may point to it until the dispatch returns.
    // A chain supplied by the caller is sent as it is, without the thread's contexts added.
    NV_TRACE_CONTEXT src;
    if (!first) {
        NV_TraceContextInit(&src, tag, function, file, line);
        NV_TRACE_CONTEXT* top = NV_TraceContextTop();
        src.part.next = top ? &top->part : nullptr;
        first = &src.part;
    }
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, first, tag, text, file, line, level};
    NV_TraceDispatch(&msg);
    return NV_SUCCESS;
}

NV_TRACE_SCOPE* NV_TraceScopeEnter(NV_TRACE_SCOPE* scope, const char* tag, const char* function,
                                   const char* file, int line)
{
    NV_TraceContextInit(&scope->node, tag ? tag : "", function, file, line);
    scope->pushResult = NV_TraceContextPush(&scope->node);
    scope->popped = 0;
    return scope;
}

NV_TRACE_SCOPE* NV_TraceScopeLeave(NV_TRACE_SCOPE* scope)
{
    // The pop removes whatever is innermost, so scopes must be left in reverse order on the thread
    // that entered them. The popped mark keeps a second leave from removing an outer scope's node.
    if (scope->pushResult == NV_SUCCESS && !scope->popped) NV_TraceContextPop();
    scope->popped = 1;
    return scope;
}
