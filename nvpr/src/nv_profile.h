// nv_profile.h - the runtime profile: the few details in which one module program's runtime
// behaves differently from another's.
//
// The runtime is one code base for every module program. Where a program relies on a detail that
// another program's runtime gives differently (the values of the file access hints, the default
// buffer of the file layer, whether an allocation told to fail at once is traced), the runtime
// reads that detail from the process's profile. The default profile is the runtime as every
// program had it before the bank module; the bank module's main selects NV_RuntimeProfileBank()
// once at start-up, before it opens a file or starts a thread.
//
// Thread-safety: select the profile once, at start-up; reading it is safe from any thread.
#pragma once

#include <cstdint>

struct NV_RUNTIME_PROFILE {
    const char* name;

    // Allocator: 1 when a request with NV_MEM_SIMULATE_FAILURE is traced like a real failure; 0
    // when it just returns null.
    int32_t memTraceFailAtOnce;

    // File objects: the attribute values that ask for random and for sequential access.
    uint32_t fileHintRandom;
    uint32_t fileHintSequential;
    // The layer's buffer size for buffer sizing 0, and when the file's size cannot be had.
    int32_t fileBufferDefault;
    // The permission word of the process-wide default attributes.
    uint32_t fileDefaultPermissions;
    // 1: the attributes' permission word gives the permission bits of a file an open creates
    // (0 there means owner-only); 0: the word is carried in the attributes only and every new
    // file is owner-only (0600).
    int32_t fileApplyPermissions;

    // Paths: 1 when NV_PathDirStat gives the file index of an entry on request; 0 when it gives
    // only what a directory entry carries (type, times, size, name) and never the index.
    int32_t dirStatIndex;

    // Result names: 1 when code 307 has no name of its own (NV_ErrorName gives
    // "NV_ERROR_UNKNOWN"); 0 when it is "NV_EINTEGRITY".
    int32_t integrityCodeUnnamed;
};

// The profile of every program but the bank module.
const NV_RUNTIME_PROFILE* NV_RuntimeProfileDefault();
// The bank module's (tvodrav4) profile.
const NV_RUNTIME_PROFILE* NV_RuntimeProfileBank();
// The layout-L0502 module's (tvocorvanetl0502) profile: the bank module's file and path details,
// the default allocator, and no name for code 307.
const NV_RUNTIME_PROFILE* NV_RuntimeProfileL0502();

// The process's profile (the default one until another is selected).
const NV_RUNTIME_PROFILE* NV_RuntimeProfile();
// Selects the process's profile; null selects the default one. Returns the previous profile.
const NV_RUNTIME_PROFILE* NV_RuntimeSetProfile(const NV_RUNTIME_PROFILE* profile);
