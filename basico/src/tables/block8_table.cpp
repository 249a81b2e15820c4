// block8_table.cpp - loading the block cipher's substitution table from its key file.
#include "block8_table.h"

#include <cstdio>
#include <cstring>

#include "base_directory.h"
#include "nv_memory.h"
#include "nv_trace.h"
#include "secret_file.h"

namespace {

const char kTraceContext[] = "basico/block8";

// Loading and formatting both take their descriptor from here, so the field name, hex encoding and
// length agree in both directions. The descriptor points at the caller's bytes and holds no copy,
// so the table must outlive it.
SecretField TableField(uint8_t* table)
{
    return {"substitution-table", SecretFieldKind::Hex, kBlock8TableSize, true, table};
}

}  // namespace

NV_RESULT LoadBlock8Table(const char* path, uint8_t table[kBlock8TableSize], char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!table) return NV_EINVAL;
    // Zeroing comes before the path check, so a call without a path also hands back a zeroed
    // table.
    std::memset(table, 0, kBlock8TableSize);
    if (!path || !*path) {
        if (why && whySize) std::snprintf(why, whySize, "no block-cipher table file named");
        return NV_EINVAL;
    }
    const SecretField field = TableField(table);
    NV_RESULT rc = LoadSecretFile(path, &field, 1, nullptr, kTraceContext, why, whySize);
    // A failed load may already have put bytes into the table; wiping it keeps a partial table
    // from the caller.
    if (rc != NV_SUCCESS) NV_MemWipe(table, kBlock8TableSize);
    return rc;
}

NV_RESULT InstallBlock8TableFile(const char* path, char* why, size_t whySize)
{
    uint8_t table[kBlock8TableSize];
    // The reason is kept locally so that it can be traced even when the caller passes no why
    // buffer.
    char reason[320];
    NV_RESULT rc = LoadBlock8Table(path ? path : ResolveBasePath(kBlock8TablePath), table, reason, sizeof reason);
    if (rc == NV_SUCCESS) {
        Block8InstallTable(table);
    } else {
        NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, reason, __FILE__, __LINE__, 20};
        NV_TraceDispatch(&msg);
    }
    if (why && whySize) std::snprintf(why, whySize, "%s", rc == NV_SUCCESS ? "" : reason);
    // The stack copy is wiped on success and failure alike, after the cipher has been given the
    // table.
    NV_MemWipe(table, sizeof table);
    return rc;
}

NV_RESULT FormatBlock8Table(const uint8_t table[kBlock8TableSize], char* buffer, size_t size)
{
    if (!buffer || size == 0 || !table) return NV_ERANGE;
    buffer[0] = '\0';
    // The descriptor needs a writable pointer while the argument is const, hence a scratch copy,
    // wiped once formatted.
    uint8_t copy[kBlock8TableSize];
    std::memcpy(copy, table, sizeof copy);
    const SecretField field = TableField(copy);
    size_t used = 0;
    NV_RESULT rc = FormatSecretField(field, buffer, size, &used);
    NV_MemWipe(copy, sizeof copy);
    if (rc != NV_SUCCESS) buffer[0] = '\0';
    return rc;
}
