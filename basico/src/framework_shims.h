// framework_shims.h - the few runtime services the framework units (trace routing, audit trail,
// auxiliary routines) take from units that are not in the build yet: ini reads, built-in path
// resolution, the module's short name, the console trace switch, directory creation, temporary
// files, the non-replacing rename, a mutex and a pause. Each sits behind one function, so that
// it is replaced by the runtime's own call when that unit lands; nothing else in the framework
// reaches around them.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

#include "nv_file.h"
#include "nv_result.h"

// Ini reads (section names and keys without regard to case, blanks around names and values
// dropped, a value in double quotes taken without them). A missing file, section or key gives
// the default. GetInt: the value as a whole signed 32-bit decimal number, else the default.
int FwIniGetInt(const char* section, const char* key, int def, const char* path);
// Returns the characters delivered (cut to size - 1).
int FwIniGetString(const char* section, const char* key, const char* def, char* buffer, size_t size,
                   const char* path);

// A built-in path "/tarvo/./x" as used once the base directory is current: "./x".
const char* FwResolveBasePath(const char* builtInPath);

// The module's short name (the protected communication-configuration file is read by the
// start-up unit): the default text.
void FwModuleShortName(int moduleId, const char* defaultName, char* buffer, size_t size);

// 1 when TVTRACE holds exactly "ON".
int FwIsTraceEnabled();

// Creates the directory with every missing level (mode 0700); an existing directory gives 0.
NV_RESULT FwMakeDirs(const char* path);
// Creates a new file "<dir>/<prefix><6 random characters><suffix>" for writing (mode 0600) and
// leaves its path in name. 0 or the open error.
NV_RESULT FwCreateTempFile(NV_FILE** out, char* name, size_t nameSize, const char* dir,
                           const char* prefix, const char* suffix);
// Renames without ever replacing: 17 when the target exists.
NV_RESULT FwRenameNoReplace(const char* from, const char* to);
// Deletes a file: 0, 2 when it does not exist, or the translated error.
NV_RESULT FwRemoveFile(const char* path);

// Sleeps ms milliseconds (resumes after signals).
void FwSleepMs(uint32_t ms);

// A process-wide lock usable from static storage.
class FwMutex {
public:
    void Lock() { pthread_mutex_lock(&m_); }
    void Unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class FwLockGuard {
public:
    explicit FwLockGuard(FwMutex& m) : m_(m) { m_.Lock(); }
    ~FwLockGuard() { m_.Unlock(); }
    FwLockGuard(const FwLockGuard&) = delete;
    FwLockGuard& operator=(const FwLockGuard&) = delete;

private:
    FwMutex& m_;
};
