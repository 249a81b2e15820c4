// nv_syscall.h - the one table through which the runtime and the platform layer make their
// system calls.
//
// Every entry starts out as the C library's function. Tests replace single entries to inject
// faults (a write that fails half way, a full disk, a sharing violation) and call
// NV_SyscallReset() afterwards; nothing else in the code base mocks the system. Replace entries
// only while no other thread is using them (test set-up and tear-down).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

struct NV_SYSCALLS {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
    ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t off);
    off_t (*lseek)(int fd, off_t off, int whence);
    int (*fstat)(int fd, struct stat* st);
    int (*stat)(const char* path, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*ftruncate)(int fd, off_t len);
    int (*fsync)(int fd);
    int (*fdatasync)(int fd);
    int (*fcntl)(int fd, int cmd, void* arg);
    int (*dup)(int fd);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    int (*link)(const char* from, const char* to);
    int (*mkdir)(const char* path, mode_t mode);
    int (*rmdir)(const char* path);
    int (*chdir)(const char* path);
    char* (*getcwd)(char* buf, size_t size);
    int (*access)(const char* path, int mode);
    int (*chmod)(const char* path, mode_t mode);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
    int (*posix_fadvise)(int fd, off_t off, off_t len, int advice);
    int (*socket)(int domain, int type, int protocol);
    int (*bind)(int fd, const struct sockaddr* addr, socklen_t len);
    int (*connect)(int fd, const struct sockaddr* addr, socklen_t len);
    ssize_t (*sendmsg)(int fd, const struct msghdr* msg, int flags);
    ssize_t (*recvmsg)(int fd, struct msghdr* msg, int flags);
    int (*poll)(struct pollfd* fds, nfds_t n, int timeout);
    int (*setsockopt)(int fd, int level, int name, const void* val, socklen_t len);
    int (*getsockopt)(int fd, int level, int name, void* val, socklen_t* len);
    int (*listen)(int fd, int backlog);
    int (*accept4)(int fd, struct sockaddr* addr, socklen_t* len, int flags);
    int (*eventfd)(unsigned initval, int flags);
    int (*flock)(int fd, int op);
    int (*fchmod)(int fd, mode_t mode);
    ssize_t (*getrandom)(void* buf, size_t n, unsigned flags);
    int (*clock_gettime)(clockid_t clock, struct timespec* ts);
    // A sharing violation has no Linux counterpart (no share modes). Returns non-zero to make an
    // open of this path fail as if another process held it without sharing; the default never does.
    int (*sharing_violation)(const char* path, int flags);
    uid_t (*geteuid)(void);
    // Threads, thread-local keys, sleeping and the fatal-signal set-up of the crash reports.
    // pthread_create and pthread_key_create return their error (they do not set errno).
    int (*pthread_create)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                          void* arg);
    int (*pthread_key_create)(pthread_key_t* key, void (*destructor)(void*));
    int (*nanosleep)(const struct timespec* request, struct timespec* remain);
    int (*sigaction)(int signo, const struct sigaction* action, struct sigaction* old);
    int (*sigaltstack)(const stack_t* stack, stack_t* old);
    // File status with the creation time where the file system records it (stx_mask says).
    int (*statx)(int dirfd, const char* path, int flags, unsigned mask, struct statx* buf);
    // rename with RENAME_NOREPLACE: the atomic rename that refuses an existing target.
    int (*renameat2)(int olddirfd, const char* from, int newdirfd, const char* to, unsigned flags);
    int (*getsockname)(int fd, struct sockaddr* addr, socklen_t* len);
};

extern NV_SYSCALLS nv_sys;

// Put every entry back to the C library's function.
void NV_SyscallReset();
