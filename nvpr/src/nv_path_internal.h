// nv_path_internal.h - helpers shared by the path units (names, status, listings, temporary
// files). Not for use outside nvpr/src.
#pragma once

#include <climits>
#include <cstddef>

#include "nv_result.h"
#include "nv_trace.h"

// Trace context of the file-system operations.
#define NV_PATH_CONTEXT "nvpr/file"
#define NV_PATH_FAIL(call, err) NV_LIBC_FAIL(NV_PATH_CONTEXT, (call), (err))

// A caller's path as the system takes it: '\' turned into '/', at most PATH_MAX - 1 bytes.
struct NvPathCopy {
    char text[PATH_MAX];
    size_t length = 0;
    // 0; 22 for a null path; 36 when it does not fit (a shortened copy would name another file).
    NV_RESULT Set(const char* path);
};
