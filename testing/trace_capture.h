// A trace handler for tests: records what it was handed (copies, since messages live on the
// producer's stack) and installs itself in front of the table for the scope of a test.
#pragma once

#include <string>
#include <vector>

#include "nv_trace.h"

// Only the fields that belong to the part's kind are filled; the others keep their defaults, so a
// test should look at kind before it trusts an empty context or a zero size.
struct CapturedPart {
    std::string kind;
    std::string context;   // source parts
    std::string call;      // call-error parts
    long long error = 0;
    size_t size = 0;       // allocation parts
    const void* oldBlock = nullptr;
    unsigned flags = 0;
    std::string file;      // source parts
    std::string function;  // source parts
};

struct CapturedMsg {
    std::string context;
    std::string text;
    int level = 0;
    std::vector<CapturedPart> parts;
    std::string file;
    int line = 0;
};

class TraceCapture {
public:
    TraceCapture()
    {
        // The record is complete before it is registered, because a message may reach Handle as
        // soon as the table knows it.
        rec_.base.fn = &TraceCapture::Handle;
        rec_.self = this;
        // The name is the key by which the destructor takes the handler out again, so both calls
        // must use the same text.
        NV_TraceSetHandler(&rec_.base, "test-capture", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT);
    }
    ~TraceCapture() { NV_TraceSetHandler(nullptr, "test-capture", NV_TRACE_CMD_REMOVE); }

    std::vector<CapturedMsg> msgs;

private:
    struct Rec {
        // base has to stay the first member: Handle receives a pointer to it and casts that back
        // to Rec to find the capture.
        NV_TRACE_HANDLER base;
        TraceCapture* self;
    } rec_;

    static NV_RESULT Handle(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
    {
        auto* self = reinterpret_cast<Rec*>(h)->self;
        CapturedMsg m;
        m.context = msg->context ? msg->context : "";
        // A null text becomes an empty string, since building a std::string from a null pointer is
        // undefined.
        m.text = msg->text ? msg->text : "";
        m.level = msg->level;
        m.file = msg->file ? msg->file : "";
        m.line = msg->line;
        for (NV_TRACE_PART* p = msg->first; p; p = p->next) {
            CapturedPart cp;
            cp.kind = p->kind;
            if (NV_TracePartIs(p, NV_TRACEMSG_SRC_KIND)) {
                // The cast to the larger record is valid only after the kind check, as the parts
                // are linked through their common head.
                auto* c = reinterpret_cast<NV_TRACE_CONTEXT*>(p);
                cp.context = c->context;
                cp.file = c->file ? c->file : "";
                cp.function = c->function ? c->function : "";
            } else if (NV_TracePartIs(p, NV_TRACEMSG_ALLOC_KIND)) {
                auto* a = reinterpret_cast<NV_TRACE_ALLOC*>(p);
                cp.size = a->size;
                cp.oldBlock = a->oldBlock;
                cp.flags = a->flags;
            } else if (NV_TracePartIs(p, NV_TRACEMSG_LIBC_KIND) || NV_TracePartIs(p, NV_TRACEMSG_WIN32_KIND)) {
                auto* e = reinterpret_cast<NV_TRACE_CALL_ERROR*>(p);
                cp.call = e->call;
                cp.error = e->error;
            }
            m.parts.push_back(cp);
        }
        self->msgs.push_back(std::move(m));
        return NV_SUCCESS;
    }
};
