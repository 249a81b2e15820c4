// One record handed to the audit file's trace target the way the trace dispatch hands it, so that
// a test sees the writer's own result for that record.
#pragma once

#include <string>

#include "audit.h"
#include "trace_routing.h"

namespace audittest {

inline TraceAuditPart AuditPart(char kind, const std::string& data, const AuditField* fields = nullptr,
                                int fieldCount = 0)
{
    TraceAuditPart part;
    part.part.kind = kTracePartAudit;
    part.part.next = nullptr;
    part.data = data.data();
    part.length = uint16_t(data.size());
    part.kind = kind;
    part.fields = fields;
    part.fieldCount = fieldCount;
    return part;
}

inline NV_RESULT WriteAuditPart(char kind, const std::string& data, const AuditField* fields = nullptr,
                                int fieldCount = 0)
{
    const TraceAuditPart part = AuditPart(kind, data, fields, fieldCount);
    return AuditFileTraceTarget(&part);
}

}  // namespace audittest
