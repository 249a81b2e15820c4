// nv_env.cpp - environment reads, serialised by the runtime's environment lock (the C library's
// environment is not safe to read while another thread changes it).
#include <cstdlib>

#include "nv_string.h"
#include "nv_sync.h"
#include "nv_thread_local.h"

NV_RESULT NV_EnvGet(char* buffer, size_t size, const char* name)
{
    if (!name) return NV_EINVAL;
    NV_MutexObjLock(NV_EnvMutex());
    const char* value = std::getenv(name);
    NV_RESULT rc;
    if (!value) {
        if (size > 0) buffer[0] = '\0';
        rc = NV_NOTFOUND;
    } else {
        rc = NV_StrCopy(buffer, size, value);
    }
    NV_MutexObjUnlock(NV_EnvMutex());
    return rc;
}
