// platform_call_counter.h - counts the system calls that go through the platform layer's table
// (nv_sys) while a benchmark's road runs: StartCounting wraps every entry the roads use, StopCounting
// puts the saved entries back; g_calls holds the count. One counting at a time, one thread.
#pragma once

#include "nv_syscall.h"

inline long g_calls = 0;

template <typename F>
struct Counted;
template <typename R, typename... A>
struct Counted<R (*)(A...)> {
    template <R (**Saved)(A...)>
    static R Call(A... a)
    {
        ++g_calls;
        return (*Saved)(a...);
    }
};

#define NV_COUNTED_CALLS(X)                                                                               \
    X(open) X(close) X(read) X(write) X(pread) X(pwrite) X(lseek) X(fstat) X(stat) X(lstat) X(ftruncate) \
        X(fsync) X(fdatasync) X(fcntl) X(dup) X(unlink) X(rename) X(link) X(mkdir) X(rmdir) X(access)    \
            X(chmod) X(opendir) X(readdir) X(closedir) X(posix_fadvise) X(sendmsg) X(recvmsg) X(poll)     \
                X(flock) X(fchmod) X(statx) X(renameat2)

#define NV_SAVED(name) inline decltype(nv_sys.name) g_saved_##name = nullptr;
NV_COUNTED_CALLS(NV_SAVED)
#undef NV_SAVED

inline void StartCounting()
{
#define NV_WRAP(name)                                                               \
    g_saved_##name = nv_sys.name;                                                   \
    nv_sys.name = Counted<decltype(nv_sys.name)>::template Call<&g_saved_##name>;
    NV_COUNTED_CALLS(NV_WRAP)
#undef NV_WRAP
}

inline void StopCounting()
{
#define NV_UNWRAP(name) nv_sys.name = g_saved_##name;
    NV_COUNTED_CALLS(NV_UNWRAP)
#undef NV_UNWRAP
}
