// The general trace emitter, the C trace scope, the kind texts and the error-text sources.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nv_result.h"
#include "nv_trace.h"

namespace {

// Keeps the first part chain of the last message: kinds, tags, functions, files and lines.
struct ChainCapture {
    // Holds copies of the texts, so the checks can run after the emit has returned and its parts
    // are gone.
    struct Node {
        std::string kind, tag, function, file;
        int line;
    };
    std::vector<Node> chain;
    std::string context, text, file;
    int line = 0, level = 0, count = 0;
    // Not the first member, so Handle must subtract its offset to find the object.
    NV_TRACE_HANDLER base{&Handle};
    // Placed at the front, the capture sees a message before the default handler does and, by
    // returning NV_FINISHED, keeps it from going further. The name is fixed, so only one capture
    // may be live at a time.
    ChainCapture() { NV_TraceSetHandler(&base, "chain", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT); }
    // The table holds a pointer to base, so the entry has to go before the object does.
    ~ChainCapture() { NV_TraceSetHandler(nullptr, "chain", NV_TRACE_CMD_REMOVE); }
    static NV_RESULT Handle(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
    {
        auto* self = reinterpret_cast<ChainCapture*>(reinterpret_cast<char*>(h) - offsetof(ChainCapture, base));
        // Each message replaces the chain of the one before; only count adds up.
        self->chain.clear();
        for (NV_TRACE_PART* p = msg->first; p; p = p->next) {
            Node n{p->kind, "", "", "", 0};
            // Only source parts have the layout of NV_TRACE_CONTEXT. For another kind the cast
            // would read fields that are not there, so those nodes keep just their kind.
            if (NV_TracePartIs(p, NV_TRACEMSG_SRC_KIND)) {
                auto* c = reinterpret_cast<NV_TRACE_CONTEXT*>(p);
                n.tag = c->context ? c->context : "";
                n.function = c->function ? c->function : "";
                n.file = c->file ? c->file : "";
                n.line = c->line;
            }
            self->chain.push_back(n);
        }
        // Assigning a null pointer to a std::string is undefined, so this relies on the emitter
        // turning null texts into "" before dispatch.
        self->context = msg->context;
        self->text = msg->text;
        self->file = msg->file;
        self->line = msg->line;
        self->level = msg->level;
        ++self->count;
        return NV_FINISHED;  // nothing further down the table
    }
};

}  // namespace

TEST(TraceEmit, WithoutFirstPartAContextNodeIsChainedToTheInnermostScope)
{
    ChainCapture cap;
    NV_TRACE_SCOPE outer;
    NV_TraceScopeEnter(&outer, nullptr, "Outer", "outer.cpp", 10);
    EXPECT_EQ(outer.pushResult, NV_SUCCESS);
    EXPECT_EQ(NV_TraceMsgEmit(nullptr, 20, "T001", "Inner", "inner.cpp", 77, "texto"), NV_SUCCESS);
    // Left before the first ASSERT: a failed one returns from the test, and the scope's node, a
    // local, would stay on the thread's context stack.
    NV_TraceScopeLeave(&outer);
    EXPECT_EQ(outer.popped, 1);

    ASSERT_EQ(cap.count, 1);
    EXPECT_EQ(cap.context, "T001");
    EXPECT_EQ(cap.text, "texto");
    EXPECT_EQ(cap.file, "inner.cpp");
    EXPECT_EQ(cap.line, 77);
    EXPECT_EQ(cap.level, 20);
    // The emitter's own node comes first, built from the tag, function, file and line passed in,
    // followed by the open scope.
    ASSERT_EQ(cap.chain.size(), 2u);
    EXPECT_EQ(cap.chain[0].kind, "NV_TRACEMSG_SRC");
    EXPECT_EQ(cap.chain[0].tag, "T001");
    EXPECT_EQ(cap.chain[0].function, "Inner");
    EXPECT_EQ(cap.chain[1].tag, "");  // a null tag counts as ""
    EXPECT_EQ(cap.chain[1].function, "Outer");
    EXPECT_EQ(cap.chain[1].line, 10);
    EXPECT_EQ(NV_TraceContextTop(), nullptr);
}

TEST(TraceEmit, GivenFirstPartIsUsedAndTheResultIsAlwaysZero)
{
    ChainCapture cap;  // returns 301 from the handler
    // The part is linked to nothing and belongs to the caller.
    NV_TRACE_CALL_ERROR part = {{NV_TRACEMSG_WINSOCK_KIND, nullptr}, "recv", 10054};
    // The capture's handler ends the dispatch with NV_FINISHED, yet the emitter reports success:
    // handler results do not reach its caller. The null tag and text arrive as "".
    EXPECT_EQ(NV_TraceMsgEmit(&part.part, 30, nullptr, nullptr, nullptr, 0, nullptr), NV_SUCCESS);
    // Exactly the part passed in; no source node is added when the caller supplies the first part.
    ASSERT_EQ(cap.chain.size(), 1u);
    EXPECT_EQ(cap.chain[0].kind, "NV_TRACEMSG_WINSOCK");
    EXPECT_EQ(cap.context, "");
    EXPECT_EQ(cap.text, "");
}

TEST(TraceEmit, ScopeLeavePopsOnlyWhatItPushedAndOnlyOnce)
{
    NV_TRACE_SCOPE a;
    NV_TRACE_SCOPE b;
    NV_TraceScopeEnter(&a, "a", "A", "a.cpp", 1);
    NV_TraceScopeEnter(&b, "b", "B", "b.cpp", 2);
    // A scope holds its context node inside itself, so it must stay in place until it is left.
    EXPECT_EQ(NV_TraceContextTop(), &b.node);
    NV_TraceScopeLeave(&b);
    NV_TraceScopeLeave(&b);  // a second leave does not pop a's node
    EXPECT_EQ(NV_TraceContextTop(), &a.node);
    // A scope whose push failed pops nothing.
    NV_TRACE_SCOPE failed;
    // Filled in by hand to look like a scope whose push was refused. Leaving it must look at
    // pushResult; popping regardless would remove the node of a, which is still open.
    failed.pushResult = NV_EOPNOTSUPP;
    failed.popped = 0;
    NV_TraceScopeLeave(&failed);
    EXPECT_EQ(NV_TraceContextTop(), &a.node);
    NV_TraceScopeLeave(&a);
    EXPECT_EQ(NV_TraceContextTop(), nullptr);
}

TEST(TraceEmit, KindTextsAndWinsockReport)
{
    EXPECT_STREQ(NV_TraceLibcKind(), "NV_TRACEMSG_LIBC");
    EXPECT_STREQ(NV_TraceWin32Kind(), "NV_TRACEMSG_WIN32");
    EXPECT_STREQ(NV_TraceWinsockKind(), "NV_TRACEMSG_WINSOCK");
    EXPECT_STREQ(NV_TraceWin32ExceptionKind(), "NV_TRACEMSG_WIN32EXCEPTION");
    ChainCapture cap;
    // The error code comes back unchanged, so a caller can report and return it in one statement.
    EXPECT_EQ(NV_TraceWinsockError(30, "gwp/socket", "connect", 111, "s.cpp", 5), 111);
    // The error part leads and at least one source node follows it.
    ASSERT_GE(cap.chain.size(), 2u);
    EXPECT_EQ(cap.chain[0].kind, "NV_TRACEMSG_WINSOCK");
    EXPECT_EQ(cap.level, 30);
}

namespace {

// A source for slot 2 that keeps the same contract as sources 0 and 1: a null code or text is
// skipped, and a code size other than 4 is refused before anything is written.
NV_RESULT SourceTwo(void* code, size_t codeSize, char* text, size_t textSize)
{
    if (code) {
        if (codeSize != 4) return NV_EINVAL;
        int32_t v = 4242;
        std::memcpy(code, &v, 4);
    }
    if (text && textSize) std::snprintf(text, textSize, "fonte dois");
    return NV_SUCCESS;
}

}  // namespace

TEST(ErrorText, SourcesReportCodeAndText)
{
    // An index with no source gives a null function and NV_ENOSYS, the same as slot 2 while it is
    // empty.
    EXPECT_EQ(NV_ErrorGetSource(4), nullptr);
    EXPECT_EQ(NV_ErrorGetText(4, nullptr, 0, nullptr, 0), NV_ENOSYS);
    // Slot 2 is shared by the process, so it is cleared before its empty state is checked.
    NV_ErrorSetSource2(nullptr);
    EXPECT_EQ(NV_ErrorGetSource(2), nullptr);
    EXPECT_EQ(NV_ErrorGetText(2, nullptr, 0, nullptr, 0), NV_ENOSYS);

    for (unsigned source : {0u, 1u}) {
        int32_t code = 0;
        char text[64] = "unchanged";
        // Both sources take their code from errno, which calls in between may change, so it is set
        // again right before each use.
        errno = ENOENT;
        EXPECT_EQ(NV_ErrorGetText(source, &code, 4, text, sizeof text), NV_SUCCESS);
        EXPECT_EQ(code, ENOENT);
        EXPECT_STREQ(text, std::strerror(ENOENT));

        // A code size other than 4 writes nothing.
        code = -1;
        std::strcpy(text, "unchanged");
        errno = ENOENT;
        // The wrong size must be found before the text is written, or the caller would get a text
        // without its code.
        EXPECT_EQ(NV_ErrorGetText(source, &code, 8, text, sizeof text), NV_EINVAL);
        EXPECT_EQ(code, -1);
        EXPECT_STREQ(text, "unchanged");

        // The text is cut to the buffer and terminated.
        char small[5];
        errno = ENOENT;
        EXPECT_EQ(NV_ErrorGetText(source, nullptr, 0, small, sizeof small), NV_SUCCESS);
        // A length of 4 in 5 bytes shows both that the text was cut and that the last byte is the
        // NUL.
        EXPECT_EQ(std::strlen(small), 4u);
    }

    NV_ErrorSetSource2(SourceTwo);
    int32_t code = 0;
    char text[32];
    EXPECT_EQ(NV_ErrorGetText(2, &code, 4, text, sizeof text), NV_SUCCESS);
    EXPECT_EQ(code, 4242);
    EXPECT_STREQ(text, "fonte dois");
    // Takes the source out again so that later tests find the slot empty.
    NV_ErrorSetSource2(nullptr);
    EXPECT_EQ(NV_ErrorGetSource(3), nullptr);
}
