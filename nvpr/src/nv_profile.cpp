// nv_profile.cpp - the two runtime profiles and the process's choice. See nv_profile.h.
#include "nv_profile.h"

#include <atomic>

namespace {

const NV_RUNTIME_PROFILE kDefaultProfile = {
    "default",
    1,           // a simulated failure is traced
    0x10000000,  // random access
    0x08000000,  // sequential scan
    512,         // layer buffer
    0,           // permission word 0: owner-only
    1,           // the permission word is applied
    1,           // directory entries give the file index
    0,           // 307 is NV_EINTEGRITY
};

// The bank module's attributes carry the permission word 438 (0666) like its other programs'
// records, but its files were never created with it: new files stay owner-only here.
const NV_RUNTIME_PROFILE kBankProfile = {
    "tvodrav4",
    0,           // fail-at-once returns null quietly
    0x08000000,  // random access
    0x10000000,  // sequential scan
    4096,        // layer buffer
    438,         // permission word carried by the default attributes
    0,           // ... but not applied: new files are owner-only
    0,           // directory entries never give the file index
    0,           // 307 is NV_EINTEGRITY
};

// The layout-L0502 module runs the bank module's file and path layer over the default allocator;
// its result names stop short of the integrity code.
const NV_RUNTIME_PROFILE kL0502Profile = {
    "tvocorvanetl0502",
    1,           // a simulated failure is traced
    0x08000000,  // random access
    0x10000000,  // sequential scan
    4096,        // layer buffer
    438,         // permission word carried by the default attributes
    0,           // ... but not applied: new files are owner-only
    0,           // directory entries never give the file index
    1,           // 307 has no name
};

std::atomic<const NV_RUNTIME_PROFILE*> g_profile{&kDefaultProfile};

}  // namespace

const NV_RUNTIME_PROFILE* NV_RuntimeProfileDefault()
{
    return &kDefaultProfile;
}

const NV_RUNTIME_PROFILE* NV_RuntimeProfileBank()
{
    return &kBankProfile;
}

const NV_RUNTIME_PROFILE* NV_RuntimeProfileL0502()
{
    return &kL0502Profile;
}

const NV_RUNTIME_PROFILE* NV_RuntimeProfile()
{
    return g_profile.load(std::memory_order_acquire);
}

const NV_RUNTIME_PROFILE* NV_RuntimeSetProfile(const NV_RUNTIME_PROFILE* profile)
{
    return g_profile.exchange(profile ? profile : &kDefaultProfile, std::memory_order_acq_rel);
}
