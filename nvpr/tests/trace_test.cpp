// Trace dispatch: the handler table, the dispatch rules and the per-thread context stack.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "nv_thread_local.h"
#include "nv_trace.h"
#include "trace_capture.h"

namespace {

// Checks the order in which trace handlers run, when a dispatch stops, and how each thread's
// context stack feeds the parts of a message. Handlers of this type append their name to a log and
// return a preset result, so the log shows which ran and in what order, and the dispatch result
// shows whose value came back. The handler table is shared by the process, so the fixture resets
// it around its tests. The context tests work on the stack of their own thread and leave it as
// they found it.
struct Recorder {
    // Must stay the first member: RecordFn turns the handler pointer straight back into a
    // Recorder.
    NV_TRACE_HANDLER base;
    std::vector<std::string>* log;
    const char* name;
    NV_RESULT result;
};

NV_RESULT RecordFn(const NV_TRACE_MSG*, NV_TRACE_HANDLER* h)
{
    auto* r = reinterpret_cast<Recorder*>(h);
    r->log->push_back(r->name);
    return r->result;
}

// A message without any parts, for the tests that look only at the handlers.
NV_TRACE_MSG SimpleMsg()
{
    return NV_TRACE_MSG{NV_TRACEMSG_KIND, nullptr, "test", "", __FILE__, __LINE__, 30};
}

// Each test starts and ends with only the default handler in the table.
class TraceTable : public ::testing::Test {
protected:
    void SetUp() override { NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET); }
    // The handlers are locals of the test bodies and already gone at this point, so the table must
    // drop its pointers before another test dispatches.
    void TearDown() override { NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_RESET); }
    std::vector<std::string> log;
};

}  // namespace

TEST_F(TraceTable, EmptyTableConsumesEverything)
{
    NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_EMPTY);
    NV_TRACE_MSG m = SimpleMsg();
    // With no handler to ask, the dispatch answers as if one had consumed the message.
    EXPECT_EQ(NV_TraceDispatch(&m), NV_FINISHED);
}

TEST_F(TraceTable, DefaultHandlerReturnsZero)
{
    NV_TRACE_MSG m = SimpleMsg();
    EXPECT_EQ(NV_TraceDispatch(&m), NV_SUCCESS);
}

TEST_F(TraceTable, TableManagementResults)
{
    NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_EMPTY);
    // Both vectors get their full size at once. The table points into recs, and each recorder
    // points at the characters of its name, so growing either one later would leave those pointers
    // dangling.
    std::vector<Recorder> recs(17);
    std::vector<std::string> names(17);
    for (int i = 0; i < 17; ++i) {
        names[i] = "h" + std::to_string(i);
        recs[i] = Recorder{{RecordFn}, &log, names[i].c_str(), NV_SUCCESS};
    }
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(NV_TraceSetHandler(&recs[i].base, names[i].c_str(), NV_TRACE_CMD_ADD), NV_SUCCESS) << i;
    // The table holds 16 entries, so the seventeenth is refused.
    EXPECT_EQ(NV_TraceSetHandler(&recs[16].base, names[16].c_str(), NV_TRACE_CMD_ADD), NV_ENOMEM);
    // The table is still full here, yet the answer is NV_EEXIST: a name already in use is reported
    // ahead of the lack of room.
    EXPECT_EQ(NV_TraceSetHandler(&recs[16].base, "h3", NV_TRACE_CMD_ADD), NV_EEXIST);
    // Set under an existing name replaces in place, even with a full table.
    EXPECT_EQ(NV_TraceSetHandler(&recs[16].base, "h3", NV_TRACE_CMD_SET), NV_SUCCESS);
    EXPECT_EQ(NV_TraceSetHandler(nullptr, "nope", NV_TRACE_CMD_REMOVE), NV_ENOENT);
    // A null handler with command 0 removes; with command 3 it gives 22.
    EXPECT_EQ(NV_TraceSetHandler(nullptr, "h0", 0), NV_SUCCESS);
    EXPECT_EQ(NV_TraceSetHandler(nullptr, "h1", NV_TRACE_CMD_SET), NV_EINVAL);
    NV_TRACE_MSG m = SimpleMsg();
    NV_TraceDispatch(&m);
    // Of the 16 entries only h0 has gone; the refused calls changed nothing.
    ASSERT_EQ(log.size(), 15u);
    // Removing h0 closes the gap, so the rest move up in order: h1, h2, then the slot named h3.
    // The log shows h16 there because a recorder writes its own name, not the one in the table.
    EXPECT_EQ(log[0], "h1");
    EXPECT_EQ(log[2], "h16");  // h3's slot now holds the replacement handler
}

TEST_F(TraceTable, FrontAndBackPositions)
{
    NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_EMPTY);
    Recorder a{{RecordFn}, &log, "a", NV_SUCCESS}, b{{RecordFn}, &log, "b", NV_SUCCESS},
        c{{RecordFn}, &log, "c", NV_SUCCESS};
    NV_TraceSetHandler(&a.base, "a", NV_TRACE_CMD_ADD);
    NV_TraceSetHandler(&b.base, "b", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT);
    NV_TraceSetHandler(&c.base, "c", NV_TRACE_CMD_ADD | NV_TRACE_CMD_BACK);
    NV_TRACE_MSG m = SimpleMsg();
    NV_TraceDispatch(&m);
    // The front entry goes ahead of a, which was there first, and the back entry follows it.
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(TraceTable, ConsumingHandlerStopsTheDispatch)
{
    NV_TraceSetHandler(nullptr, nullptr, NV_TRACE_CMD_EMPTY);
    // The 7 is neither success nor NV_FINISHED, so it can be recognised when the dispatch passes
    // it on.
    Recorder a{{RecordFn}, &log, "a", NV_FINISHED}, b{{RecordFn}, &log, "b", 7};
    NV_TraceSetHandler(&a.base, "a", NV_TRACE_CMD_ADD);
    NV_TraceSetHandler(&b.base, "b", NV_TRACE_CMD_ADD);
    NV_TRACE_MSG m = SimpleMsg();
    EXPECT_EQ(NV_TraceDispatch(&m), NV_FINISHED);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    // Takes effect without registering again, because the table points at the recorder instead of
    // holding a copy.
    a.result = NV_SUCCESS;
    log.clear();
    // With no handler consuming the message, both run and the result of the last one is returned.
    EXPECT_EQ(NV_TraceDispatch(&m), 7);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

namespace {

struct Reentrant {
    NV_TRACE_HANDLER base;
    int calls = 0;
    // Starts at a value that neither expected result uses, so the test can tell that the inner
    // dispatch ran.
    NV_RESULT inner = -1;
};

// Dispatches the message it is handling. Without a guard per thread the inner call would reach
// this handler again and recurse without end.
NV_RESULT ReentrantFn(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
{
    auto* r = reinterpret_cast<Reentrant*>(h);
    ++r->calls;
    r->inner = NV_TraceDispatch(msg);
    return NV_SUCCESS;
}

}  // namespace

TEST_F(TraceTable, NestedDispatchOnTheSameThreadReturnsFinished)
{
    Reentrant r;
    r.base.fn = ReentrantFn;
    NV_TraceSetHandler(&r.base, "re", NV_TRACE_CMD_ADD);
    NV_TRACE_MSG m = SimpleMsg();
    // The outer result comes from the handler, not from the refused inner dispatch.
    EXPECT_EQ(NV_TraceDispatch(&m), NV_SUCCESS);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.inner, NV_FINISHED);
}

TEST_F(TraceTable, ThreadsWithoutAPooledRecordStillDispatch)
{
    // Foreign threads draw from a pool of 8; once it is used up a temporary record serves.
    Recorder a{{RecordFn}, &log, "a", NV_SUCCESS};
    NV_TraceSetHandler(&a.base, "a", NV_TRACE_CMD_ADD);
    // Twelve threads are more than the pool of 8 can serve, and -1 marks a slot that no thread has
    // filled.
    std::vector<NV_RESULT> results(12, -1);
    for (int i = 0; i < 12; ++i) {
        std::thread t([&, i] {
            NV_TRACE_MSG m = SimpleMsg();
            results[i] = NV_TraceDispatch(&m);
        });
        // Joined before the next thread starts, so the handler can append to the log without a
        // lock.
        t.join();
    }
    for (NV_RESULT r : results) EXPECT_EQ(r, NV_SUCCESS);
    EXPECT_EQ(log.size(), 12u);
    // Threads served by a temporary record must not push the pool's count past its size.
    EXPECT_LE(NV_ThreadLocalPoolUsed(), NV_THREAD_LOCAL_POOL);
}

TEST_F(TraceTable, WithoutAnyRuntimeSlotDispatchIsSerialised)
{
    Recorder a{{RecordFn}, &log, "a", NV_SUCCESS};
    NV_TraceSetHandler(&a.base, "a", NV_TRACE_CMD_ADD);
    // Makes the runtime slot unavailable until it is set back below, so the dispatch has no record
    // of its own for this thread.
    NV_ThreadLocalSetSlotStatusForTest(NV_EAGAIN);
    NV_TRACE_MSG m = SimpleMsg();
    NV_RESULT rc = NV_TraceDispatch(&m);
    NV_TRACE_CONTEXT node;
    NV_TraceContextInit(&node, "ctx", "fn", __FILE__, __LINE__);
    NV_RESULT push = NV_TraceContextPush(&node);
    // Put back before the checks, so that the failure does not outlast the calls it is meant for.
    NV_ThreadLocalSetSlotStatusForTest(NV_SUCCESS);
    EXPECT_EQ(rc, NV_SUCCESS);
    EXPECT_EQ(log.size(), 1u);
    // A context stack has to live in a thread's record. Without one the push is refused instead of
    // being shared between threads, and the node needs no pop.
    EXPECT_EQ(push, NV_EOPNOTSUPP);
}

TEST(TraceContext, PopOnEmptyStackGivesNotFound)
{
    // A runtime thread has its own record from the start, so this does not depend on how much
    // of the pool for foreign threads earlier tests in the process used up.
    NV_THREAD t = nullptr;
    // The last look at the top makes sure that the failed pop did not disturb the empty stack. The
    // thread reports through its exit code: 0 when the three checks hold, 1 otherwise.
    ASSERT_EQ(NV_ThreadInit(&t, [](void*) -> int32_t {
        bool ok = NV_TraceContextTop() == nullptr && NV_TraceContextPop() == NV_ENOENT &&
                  NV_TraceContextTop() == nullptr;
        return ok ? 0 : 1;
    }, nullptr, nullptr), NV_SUCCESS);
    // Starts at -1, so the final check also shows that the join delivered the exit code.
    int32_t code = -1;
    ASSERT_EQ(NV_ThreadJoin(&t, &code), NV_SUCCESS);
    EXPECT_EQ(code, 0);
}

TEST(TraceContext, FailureCarriesSourceThenContextsInnermostFirst)
{
    TraceCapture cap;
    // The stack links these nodes in place, so each must outlive its time on it.
    NV_TRACE_CONTEXT outer, inner;
    NV_TraceContextInit(&outer, "outer", "Outer", __FILE__, __LINE__);
    NV_TraceContextInit(&inner, "inner", "Inner", __FILE__, __LINE__);
    ASSERT_EQ(NV_TraceContextPush(&outer), NV_SUCCESS);
    ASSERT_EQ(NV_TraceContextPush(&inner), NV_SUCCESS);
    EXPECT_EQ(NV_TraceContextTop(), &inner);
    int err = NV_TraceLibcError(30, "nvpr/file", "open", ENOENT, __FILE__, __LINE__);
    // Both pops come before the ASSERTs on the captured message. A failed one returns at once and
    // would leave the stack pointing at dead locals.
    EXPECT_EQ(NV_TraceContextPop(), NV_SUCCESS);
    EXPECT_EQ(NV_TraceContextPop(), NV_SUCCESS);
    EXPECT_EQ(err, ENOENT);
    ASSERT_EQ(cap.msgs.size(), 1u);
    const auto& parts = cap.msgs[0].parts;
    // Four parts: the failed call, the place that reported it, then the two open contexts from the
    // inside out.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].kind, "NV_TRACEMSG_LIBC");
    EXPECT_EQ(parts[0].call, "open");
    EXPECT_EQ(parts[0].error, ENOENT);
    EXPECT_EQ(parts[1].kind, "NV_TRACEMSG_SRC");
    EXPECT_EQ(parts[1].context, "nvpr/file");
    EXPECT_EQ(parts[2].context, "inner");
    EXPECT_EQ(parts[3].context, "outer");
    EXPECT_EQ(cap.msgs[0].level, 30);
}

TEST(TraceContext, Win32ErrorIsReturnedUnchanged)
{
    TraceCapture cap;
    // The code is returned as passed, so a caller can report it and hand it on in one step.
    EXPECT_EQ(NV_TraceWin32Error(30, "nvpr/file", "LockFile", 33u, __FILE__, __LINE__), 33u);
    ASSERT_EQ(cap.msgs.size(), 1u);
    EXPECT_EQ(cap.msgs[0].parts[0].kind, "NV_TRACEMSG_WIN32");
    EXPECT_EQ(cap.msgs[0].parts[0].error, 33);
    EXPECT_STREQ(NV_TraceMsgKind(), "NV_TRACEMSG");
    EXPECT_STREQ(NV_TraceSrcKind(), "NV_TRACEMSG_SRC");
    EXPECT_STREQ(NV_TraceAllocKind(), "NV_TRACEMSG_ALLOC");
}
