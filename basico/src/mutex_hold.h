// mutex_hold.h - holds a runtime mutex block (nv_sync.h) for the life of a scope.
//
// A zeroed NV_MUTEX_OBJ in static storage is a valid mutex, so process-wide locks of the
// framework need no set-up. Thread-safety: as the mutex.
#pragma once

#include "nv_sync.h"

class MutexHold {
public:
    explicit MutexHold(NV_MUTEX_OBJ* mutex) : mutex_(mutex) { NV_MutexObjLock(mutex_); }
    ~MutexHold() { NV_MutexObjUnlock(mutex_); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    NV_MUTEX_OBJ* mutex_;
};
