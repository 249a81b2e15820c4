// The trace writer's configuration (one-time installation, levels and filter, repeat filter),
// the location-based front ends and the formatted audit emitters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audit.h"
#include "framework_test_support.h"
#include "trace_routing.h"

namespace {

// Puts the handler's settings back after every test.
class TraceWriter : public fwtest::InstallTree {
protected:
    // The levels, the filter and its user pointer belong to the one module handler, so a test's
    // settings would carry into the next one. The values put back, 10 and 0, are those
    // InstalledOnceBeforeMain expects, which lets the tests run in any order.
    void TearDown() override
    {
        TraceWriterSetLevels(10, 10, 10, nullptr, nullptr);
        TraceWriterSetRepeatFilter(0);
        fwtest::InstallTree::TearDown();
    }
};

// Takes the audit and operator-message records in front of the module's handler and keeps them
// from reaching it.
struct RecordCapture {
    struct Audit {
        char kind;
        std::string data, id, function, file;
        int line;
    };
    std::vector<Audit> audits;
    std::vector<std::string> messages;
    NV_TRACE_HANDLER base{&Handle};
    // The address of base is registered, so the object must stay where it is until the destructor
    // removes it under the same name, "records".
    RecordCapture() { NV_TraceSetHandler(&base, "records", NV_TRACE_CMD_ADD | NV_TRACE_CMD_FRONT); }
    ~RecordCapture() { NV_TraceSetHandler(nullptr, "records", NV_TRACE_CMD_REMOVE); }
    static NV_RESULT Handle(const NV_TRACE_MSG* msg, NV_TRACE_HANDLER* h)
    {
        // The callback is given only the address of base, which sits after the two vectors, so its
        // offset is subtracted to get back to the whole object.
        auto* self = reinterpret_cast<RecordCapture*>(reinterpret_cast<char*>(h) - offsetof(RecordCapture, base));
        if (NV_TracePartIs(msg->first, kTracePartAudit)) {
            // The kind check must come first, since it is what makes this cast valid. The record's
            // source is the next part linked behind the audit part.
            auto* a = reinterpret_cast<const TraceAuditPart*>(msg->first);
            auto* src = reinterpret_cast<const NV_TRACE_CONTEXT*>(a->part.next);
            // Data is copied by pointer and length, not up to a terminator, so zero bytes inside a
            // record survive. A null function becomes an empty string.
            self->audits.push_back({a->kind, std::string(static_cast<const char*>(a->data), a->length),
                                    src->context, src->function ? src->function : "", src->file, src->line});
            return NV_FINISHED;
        }
        if (NV_TracePartIs(msg->first, kTracePartOperatorMessage)) {
            self->messages.push_back(reinterpret_cast<const TraceOperatorMessagePart*>(msg->first)->text);
            return NV_FINISHED;
        }
        // Records of other kinds go on to the handlers behind this one.
        return NV_SUCCESS;
    }
};

// The test passes its address as the filter's user pointer and reads the results here afterwards.
// keep is the verdict Filter returns: 1 lets the record through, 0 drops it.
struct FilterLog {
    int calls = 0;
    TraceRoutingHandler* handler = nullptr;
    int keep = 1;
};

int Filter(const NV_TRACE_MSG*, TraceRoutingHandler* handler, void* user)
{
    auto* log = static_cast<FilterLog*>(user);
    ++log->calls;
    log->handler = handler;
    return log->keep;
}

}  // namespace

TEST_F(TraceWriter, InstalledOnceBeforeMain)
{
    EXPECT_EQ(TraceWriterInitOnce(), NV_FINISHED);
    EXPECT_EQ(ModuleTraceHandler()->stderrLevel, 10);
    EXPECT_EQ(ModuleTraceHandler()->repeatFilter, 0);
}

TEST_F(TraceWriter, LevelsAndFilterDecideWhatIsWritten)
{
    FilterLog log;
    // Level 30 meets the threshold of 30 and is written, while 31 is over it. With -1 the other
    // two thresholds sit below both levels.
    TraceWriterSetLevels(30, -1, -1, Filter, &log);
    {
        fwtest::FdCapture err(2);
        LogTraceMessage(nullptr, 30, "ctx", "Fn", "a.c", 1, "entra");
        LogTraceMessage(nullptr, 31, "ctx", "Fn", "a.c", 2, "fica fora");
        EXPECT_EQ(err.Finish(), "ctx:ctx,lvl:30,msg:\"entra\",file:a.c,line:1\n");
    }
    EXPECT_EQ(log.calls, 1);  // the record above every threshold never reaches the filter
    EXPECT_EQ(log.handler, ModuleTraceHandler());
    EXPECT_FALSE(fwtest::Exists("tmp"));  // the front-end threshold was below the level

    log.keep = 0;
    fwtest::FdCapture err(2);
    // Level 20 is within the threshold of 30, so only the filter's 0 can hold this record back.
    // The drop still returns NV_SUCCESS, and the count goes from 1 to 2.
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, "ctx", "descartada", "a.c", 3, 20};
    EXPECT_EQ(TraceWriterDispatch(&msg), NV_SUCCESS);
    EXPECT_EQ(err.Finish(), "");
    EXPECT_EQ(log.calls, 2);
}

TEST_F(TraceWriter, RepeatFilterDropsTheSameRecordOfTheSameThread)
{
    TraceWriterSetLevels(30, -1, -1, nullptr, nullptr);
    TraceWriterSetRepeatFilter(1);
    fwtest::FdCapture err(2);
    LogTraceMessage(nullptr, 30, "c", "Fn", "a.c", 1, "igual");
    // Same line and text as the record before it, so four calls give three lines of output.
    LogTraceMessage(nullptr, 30, "c", "Fn", "a.c", 1, "igual");
    LogTraceMessage(nullptr, 30, "c", "Fn", "a.c", 2, "igual");  // another line
    LogTraceMessage(nullptr, 30, "c", "Fn", "a.c", 2, "outra");  // another text
    std::string out = err.Finish();
    EXPECT_EQ(out,
              "ctx:c,lvl:30,msg:\"igual\",file:a.c,line:1\n"
              "ctx:c,lvl:30,msg:\"igual\",file:a.c,line:2\n"
              "ctx:c,lvl:30,msg:\"outra\",file:a.c,line:2\n");

    // The next record equals the last one written, so it appears again only because the filter is
    // off.
    TraceWriterSetRepeatFilter(0);
    fwtest::FdCapture again(2);
    LogTraceMessage(nullptr, 30, "c", "Fn", "a.c", 2, "outra");
    EXPECT_EQ(again.Finish(), "ctx:c,lvl:30,msg:\"outra\",file:a.c,line:2\n");
}

TEST_F(TraceWriter, LocationFrontEnds)
{
    TraceLocation where = TraceSetLocation("T042", "Venda", "venda.cpp", 88);
    EXPECT_STREQ(where.id, "T042");
    EXPECT_EQ(where.line, 88);

    TraceWriterSetLevels(30, -1, -1, nullptr, nullptr);
    fwtest::FdCapture err(2);
    EXPECT_EQ(TraceFormatted(nullptr, 30, where, FormatLogText("valor %d", 12)), NV_SUCCESS);
    EXPECT_EQ(err.Finish(), "ctx:T042,lvl:30,msg:\"valor 12\",file:venda.cpp,line:88\n");

    RecordCapture cap;
    WriteFrontEndFormatted(where, FormatLogText("mensagem %s", "um"));
    WriteAuditFormatted('S', FormatLogText("auditoria %d", 2), where);
    // ASSERT stops the test here if nothing was captured, before element 0 is read.
    ASSERT_EQ(cap.messages.size(), 1u);
    EXPECT_EQ(cap.messages[0], "mensagem um");
    ASSERT_EQ(cap.audits.size(), 1u);
    EXPECT_EQ(cap.audits[0].kind, 'S');
    EXPECT_EQ(cap.audits[0].data, "auditoria 2");
    EXPECT_EQ(cap.audits[0].id, "T042");
    EXPECT_EQ(cap.audits[0].function, "Venda");
    EXPECT_EQ(cap.audits[0].line, 88);
}

TEST_F(TraceWriter, FormattedAuditRecordsAreCutAt512)
{
    RecordCapture cap;
    // 600 characters are over the limit, so the first 512 are expected and the other 88 are lost.
    std::string longText(600, 'a');
    WriteAuditFormatNoSource('H', "%s", longText.c_str());
    WriteAuditFormat("E01", "Fn", "f.cpp", 9, 'E', "nsu %06d", 42);
    const unsigned char bytes[] = {0x02, 0x00, 0x41};
    WriteAuditData('3', bytes, sizeof bytes, "E01", "Fn", "f.cpp", 10);
    ASSERT_EQ(cap.audits.size(), 3u);
    EXPECT_EQ(cap.audits[0].data, std::string(512, 'a'));
    EXPECT_EQ(cap.audits[0].id, "");
    EXPECT_EQ(cap.audits[0].file, "");
    EXPECT_EQ(cap.audits[0].line, 0);
    EXPECT_EQ(cap.audits[1].data, "nsu 000042");
    EXPECT_EQ(cap.audits[1].kind, 'E');
    EXPECT_EQ(cap.audits[1].id, "E01");
    // The length 3 is given because the literal would otherwise end at its zero byte.
    EXPECT_EQ(cap.audits[2].data, std::string("\x02\x00\x41", 3));
    EXPECT_EQ(cap.audits[2].line, 10);
}
