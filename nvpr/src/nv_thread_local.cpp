// nv_thread_local.cpp - the per-thread slot and the pool for threads the runtime did not start.
#include "nv_thread_local.h"

#include <atomic>
#include <cstring>

namespace {

thread_local NV_THREAD_LOCAL* t_slot = nullptr;
std::atomic<NV_RESULT> g_slotStatus{NV_SUCCESS};
NV_THREAD_LOCAL g_pool[NV_THREAD_LOCAL_POOL];
std::atomic<int> g_poolNext{0};

}  // namespace

NV_THREAD_LOCAL* NV_ThreadLocalFromPool()
{
    int i = g_poolNext.fetch_add(1);
    if (i >= NV_THREAD_LOCAL_POOL) {
        g_poolNext.store(NV_THREAD_LOCAL_POOL);
        return nullptr;
    }
    NV_THREAD_LOCAL* rec = &g_pool[i];
    std::memset(rec, 0, sizeof *rec);
    rec->cleanup.next = rec->cleanup.prev = &rec->cleanup;
    return rec;
}

int NV_ThreadLocalPoolUsed()
{
    return g_poolNext.load();
}

NV_THREAD_LOCAL* NV_TraceGetThreadState(int create)
{
    if (g_slotStatus.load() != NV_SUCCESS) return nullptr;
    if (!t_slot && create) t_slot = NV_ThreadLocalFromPool();
    return t_slot;
}

NV_RESULT NV_ThreadLocalSetSlot(NV_THREAD_LOCAL* record)
{
    if (g_slotStatus.load() != NV_SUCCESS) return NV_EAGAIN;
    t_slot = record;
    return NV_SUCCESS;
}

NV_RESULT NV_ThreadLocalSlotStatus()
{
    return g_slotStatus.load();
}

void NV_ThreadLocalSetSlotStatusForTest(NV_RESULT status)
{
    g_slotStatus.store(status);
}
