// nv_syscall.cpp - default entries of the system-call table.
#include "nv_syscall.h"

#include <cstdio>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>

namespace {

// Gives the system-call table its starting entries and a way back to them. Callers go through
// nv_sys, a writable copy of kDefaults, so replacing one pointer there redirects the later calls
// made through that entry. Small forwarding functions serve where the C library's declaration may
// not fit the field's type, as with the variadic open and fcntl.
int SysOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int SysFcntl(int fd, int cmd, void* arg) { return ::fcntl(fd, cmd, arg); }
int SysStat(const char* path, struct stat* st) { return ::stat(path, st); }
int SysLstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int SysFstat(int fd, struct stat* st) { return ::fstat(fd, st); }
ssize_t SysGetrandom(void* buf, size_t n, unsigned flags) { return ::getrandom(buf, n, flags); }
int SysEventfd(unsigned initval, int flags) { return ::eventfd(initval, flags); }
int NoSharingViolation(const char*, int) { return 0; }
int SysSigaction(int signo, const struct sigaction* action, struct sigaction* old)
{
    return ::sigaction(signo, action, old);
}
int SysStatx(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf)
{
    return ::statx(dirfd, path, flags, mask, buf);
}
int SysRenameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags)
{
    return ::renameat2(olddirfd, from, newdirfd, to, flags);
}

// The entries are positional and must keep the field order of NV_SYSCALLS. Neighbours of one type,
// such as fsync and fdatasync, could be swapped without a compile error, and a missing last entry
// would be a null pointer.
const NV_SYSCALLS kDefaults = {
    SysOpen,   ::close,     ::read,      ::write,   ::pread,   ::pwrite,   ::lseek,
    SysFstat,  SysStat,     SysLstat,    ::ftruncate, ::fsync, ::fdatasync, SysFcntl,
    ::dup,     ::unlink,    ::rename,    ::link,    ::mkdir,   ::rmdir,    ::chdir,
    ::getcwd,  ::access,    ::chmod,     ::opendir, ::readdir, ::closedir, ::posix_fadvise,
    ::socket,  ::bind,      ::connect,   ::sendmsg, ::recvmsg, ::poll,     ::setsockopt,
    ::getsockopt, ::listen, ::accept4, SysEventfd, ::flock, ::fchmod,
    SysGetrandom, ::clock_gettime, NoSharingViolation, ::geteuid,
    ::pthread_create, ::pthread_key_create, ::nanosleep, SysSigaction, ::sigaltstack,
    SysStatx,  SysRenameat2, ::getsockname,
};

}  // namespace

NV_SYSCALLS nv_sys = kDefaults;

// Copies the whole struct, so a test need not remember which entries it replaced.
void NV_SyscallReset()
{
    nv_sys = kDefaults;
}
