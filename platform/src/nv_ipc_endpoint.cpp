// nv_ipc_endpoint.cpp - what mailslots and message-mode pipes share: the endpoint directory and
// the names inside it, binding with stale-file replacement, connecting by name, bounded waits
// for data and for room, receiving with the sender's credentials, and the wake event.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/un.h>

#include "nv_ipc.h"
#include "nv_ipc_internal.h"
#include "nv_syscall.h"

namespace {

const char kDefaultDir[] = "tmp/ipc";
char g_dir[NV_IPC_DIR_MAX] = "tmp/ipc";

// Socket address of path; false when it does not fit.
bool MakeAddress(const char* path, sockaddr_un* addr, socklen_t* len)
{
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof(addr->sun_path)) return false;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path, n + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    return true;
}

// Makes every missing directory of dir (mode 0770, before the umask).
int MakeDirs(const char* dir)
{
    char buf[NV_IPC_DIR_MAX];
    size_t n = strlen(dir);
    if (n >= sizeof(buf)) return -ENAMETOOLONG;
    memcpy(buf, dir, n + 1);
    for (size_t i = 1; i <= n; ++i) {
        if (buf[i] != '/' && buf[i] != '\0') continue;
        if (buf[i - 1] == '/') continue;
        char saved = buf[i];
        buf[i] = '\0';
        if (nv_sys.mkdir(buf, 0770) != 0 && errno != EEXIST) return -errno;
        buf[i] = saved;
    }
    return 0;
}

// Opens the endpoint directory, making it when missing. It must be a real directory (not a
// symbolic link) owned by this user; permission bits for others are taken away.
int OpenEndpointDir(int* dirFd)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = nv_sys.open(g_dir, flags, 0);
    if (fd < 0 && errno == ENOENT) {
        int rc = MakeDirs(g_dir);
        if (rc != 0) return rc;
        fd = nv_sys.open(g_dir, flags, 0);
    }
    if (fd < 0) return -errno;
    struct stat st;
    int rc = 0;
    if (nv_sys.fstat(fd, &st) != 0) {
        rc = -errno;
    } else if (st.st_uid != nv_sys.geteuid()) {
        rc = -EPERM;
    } else if ((st.st_mode & 0007) != 0 && nv_sys.fchmod(fd, st.st_mode & 07770) != 0) {
        rc = -errno;
    }
    if (rc != 0) {
        nv_sys.close(fd);
        return rc;
    }
    *dirFd = fd;
    return 0;
}

// Whether a live socket is bound at path: 1 live, 0 stale (file without a socket), -ENOENT when
// the file has gone, other negative errno when the probe failed.
int ProbeEndpoint(const char* path)
{
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return -ENAMETOOLONG;
    // A datagram probe never shows up at a listening pipe: connecting it to a live socket of
    // another type fails with EPROTOTYPE, to a live datagram socket it succeeds without sending.
    int probe = nv_sys.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return -errno;
    int rc = nv_sys.connect(probe, reinterpret_cast<sockaddr*>(&addr), len);
    int err = rc == 0 ? 0 : errno;
    nv_sys.close(probe);
    if (rc == 0 || err == EPROTOTYPE || err == EPERM) return 1;
    if (err == ECONNREFUSED) return 0;
    return -err;
}

int BindLocked(int fd, const char* path, dev_t* dev, ino_t* ino)
{
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return -ENAMETOOLONG;
    for (int attempt = 0;; ++attempt) {
        if (nv_sys.bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) break;
        if (errno != EADDRINUSE || attempt >= 2) return -errno;
        int live = ProbeEndpoint(path);
        if (live == -ENOENT) continue;
        if (live < 0) return live;
        if (live == 1) return -EADDRINUSE;
        // Left by a reader that has gone: replace it, but never remove anything but a socket.
        struct stat st;
        if (nv_sys.lstat(path, &st) != 0) {
            if (errno == ENOENT) continue;
            return -errno;
        }
        if (!S_ISSOCK(st.st_mode)) return -EEXIST;
        if (nv_sys.unlink(path) != 0 && errno != ENOENT) return -errno;
    }
    struct stat st;
    if (nv_sys.chmod(path, 0660) != 0 || nv_sys.lstat(path, &st) != 0) {
        int rc = -errno;
        nv_sys.unlink(path);
        return rc;
    }
    *dev = st.st_dev;
    *ino = st.st_ino;
    return 0;
}

}  // namespace

int NV_IpcSetEndpointDir(const char* dir)
{
    if (dir == nullptr || dir[0] == '\0') dir = kDefaultDir;
    size_t n = strlen(dir);
    if (n >= sizeof(g_dir)) return -ENAMETOOLONG;
    memcpy(g_dir, dir, n + 1);
    // A trailing '/' would double the separator in every path.
    while (n > 1 && g_dir[n - 1] == '/') g_dir[--n] = '\0';
    return 0;
}

const char* NV_IpcEndpointDir()
{
    return g_dir;
}

int NV_IpcEndpointPath(NV_IPC_KIND kind, const char* name, char* out, size_t outSize)
{
    if (name == nullptr || name[0] == '\0' || out == nullptr) return -EINVAL;
    const char* prefix = kind == NV_IPC_MAILSLOT ? "mailslot." : "pipe.";
    if (kind != NV_IPC_MAILSLOT && kind != NV_IPC_PIPE) return -EINVAL;
    size_t dirLen = strlen(g_dir);
    size_t prefixLen = strlen(prefix);
    size_t nameLen = strlen(name);
    size_t total = dirLen + 1 + prefixLen + nameLen;
    if (total >= outSize || total >= static_cast<size_t>(NV_IPC_PATH_MAX)) return -ENAMETOOLONG;
    char* p = out;
    memcpy(p, g_dir, dirLen);
    p += dirLen;
    *p++ = '/';
    memcpy(p, prefix, prefixLen);
    p += prefixLen;
    for (size_t i = 0; i < nameLen; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F || c == ':') return -EINVAL;
        if (c == '/' || c == '\\') c = ':';
        else if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        *p++ = static_cast<char>(c);
    }
    *p = '\0';
    return 0;
}

int64_t IpcNowMs()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t IpcDeadline(int timeoutMs)
{
    return timeoutMs < 0 ? -1 : IpcNowMs() + timeoutMs;
}

int IpcRemainingMs(int64_t deadline)
{
    if (deadline < 0) return -1;
    int64_t left = deadline - IpcNowMs();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

int IpcBindEndpoint(int fd, const char* path, dev_t* dev, ino_t* ino)
{
    int dirFd;
    int rc = OpenEndpointDir(&dirFd);
    if (rc != 0) return rc;
    // Creators of the installation take turns, so that two of them never both find a name stale
    // and one removes the other's fresh socket.
    while (nv_sys.flock(dirFd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            rc = -errno;
            nv_sys.close(dirFd);
            return rc;
        }
    }
    rc = BindLocked(fd, path, dev, ino);
    nv_sys.close(dirFd);  // drops the lock
    return rc;
}

int IpcConnectEndpoint(int fd, const char* path)
{
    sockaddr_un addr;
    socklen_t len;
    if (!MakeAddress(path, &addr, &len)) return -ENAMETOOLONG;
    if (nv_sys.connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return 0;
    // No file, or a file whose reader has gone: both mean nobody holds the name yet.
    if (errno == ENOENT || errno == ECONNREFUSED) return -ENOENT;
    return -errno;
}

int IpcUnlinkEndpoint(const char* path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (nv_sys.lstat(path, &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (st.st_dev != dev || st.st_ino != ino) return 0;
    if (nv_sys.unlink(path) != 0 && errno != ENOENT) return -errno;
    return 0;
}

int IpcWaitReadable(int fd, NV_WAKE* wake, int64_t deadline)
{
    struct pollfd p[2];
    p[0].fd = fd;
    p[0].events = POLLIN;
    nfds_t n = 1;
    if (wake != nullptr && wake->fd >= 0) {
        p[1].fd = wake->fd;
        p[1].events = POLLIN;
        n = 2;
    }
    for (;;) {
        p[0].revents = 0;
        p[1].revents = 0;
        int rc = nv_sys.poll(p, n, IpcRemainingMs(deadline));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // The wake goes first: a reader being stopped stops even while messages keep coming.
        if (n == 2 && p[1].revents != 0) {
            int was = NV_WakeClear(wake);
            if (was != 0) return was > 0 ? -EINTR : was;
        }
        if (p[0].revents & POLLNVAL) return -EBADF;
        if (p[0].revents != 0) return 1;
        if (rc == 0 || IpcRemainingMs(deadline) == 0) return 0;
    }
}

ssize_t IpcSendBounded(int fd, const void* data, size_t len, int waitMs, int* kernelWaitMs)
{
    struct iovec iov;
    iov.iov_base = const_cast<void*>(data);
    iov.iov_len = len;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (kernelWaitMs != nullptr && waitMs > 0) {
        if (*kernelWaitMs != waitMs) {
            struct timeval tv;
            tv.tv_sec = waitMs / 1000;
            tv.tv_usec = (waitMs % 1000) * 1000;
            *kernelWaitMs = nv_sys.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0 ? waitMs : 0;
        }
        if (*kernelWaitMs == waitMs) {
            // A full queue holds the send in the kernel for at most waitMs, then it gives EAGAIN.
            ssize_t n = nv_sys.sendmsg(fd, &msg, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -ETIMEDOUT;
            if (errno != EINTR) return -errno;
            // A signal cut the wait short: the rest of it is waited below.
        }
    }
    int64_t deadline = -2;  // taken at the first refusal: an unhindered send reads no clock
    for (;;) {
        ssize_t n = nv_sys.sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        if (deadline == -2) deadline = IpcNowMs() + (waitMs < 0 ? 0 : waitMs);
        int left = IpcRemainingMs(deadline);
        if (left == 0) return -ETIMEDOUT;
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        if (nv_sys.poll(&p, 1, left) < 0 && errno != EINTR) return -errno;
        if (p.revents & POLLNVAL) return -EBADF;
    }
}

ssize_t IpcReceive(int fd, void* buf, size_t size, int flags, NV_IPC_MSGINFO* info,
                   bool* hasCred, void* from, socklen_t* fromLen, bool wait)
{
    struct iovec iov;
    iov.iov_base = buf;
    iov.iov_len = size;
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control;
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    if (from != nullptr) {
        msg.msg_name = from;
        msg.msg_namelen = *fromLen;
    }
    ssize_t n;
    if (wait) {
        n = nv_sys.recvmsg(fd, &msg, flags | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } else {
        do {
            n = nv_sys.recvmsg(fd, &msg, flags | MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) return -errno;
    if (from != nullptr) *fromLen = msg.msg_namelen;
    info->length = static_cast<size_t>(n);
    info->pid = 0;
    info->uid = static_cast<uid_t>(-1);
    *hasCred = false;
    if (msg.msg_controllen != 0) {
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                info->pid = cred.pid;
                info->uid = cred.uid;
                *hasCred = true;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
                // Nothing here takes descriptors from a peer: any passed along with a message
                // (each receive, a look included, installs its own copies) are closed at once.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int passed;
                    memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(passed));
                    nv_sys.close(passed);
                }
            }
        }
    }
    return n;
}

int IpcCloseFd(int* fd)
{
    if (*fd < 0) return 0;
    int rc = nv_sys.close(*fd) == 0 ? 0 : -errno;
    *fd = -1;
    // Linux releases the descriptor even when close reports EINTR.
    return rc == -EINTR ? 0 : rc;
}

bool IpcWakeTaken(NV_WAKE* wake)
{
    if (wake == nullptr || wake->fd < 0) return false;
    if (__atomic_load_n(&wake->pending, __ATOMIC_ACQUIRE) == 0) return false;
    return NV_WakeClear(wake) > 0;
}

int NV_WakeCreate(NV_WAKE* w)
{
    w->pending = 0;
    w->kick = -1;
    w->waiting = 0;
    w->fd = nv_sys.eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return w->fd < 0 ? -errno : 0;
}

// The pending word is the event's state; the eventfd only makes a waiting poll return. A set
// that finds the event set already writes nothing: the earlier set's wake-up is still due.
int NV_WakeSet(NV_WAKE* w)
{
    if (w == nullptr || w->fd < 0) return -EBADF;
    if (__atomic_exchange_n(&w->pending, 1, __ATOMIC_SEQ_CST) != 0) return 0;
    // A reader blocked inside the receive of its bound mailslot sees no eventfd: it gets an empty
    // datagram from the wake's own socket. The reader marks itself waiting before it looks at
    // the pending word, and the word is set above before waiting is read here, so either the
    // reader sees the set or the datagram goes. A datagram that finds the reader awake already
    // waits in its queue and is dropped by the read that meets it.
    if (w->kick >= 0 && __atomic_load_n(&w->waiting, __ATOMIC_SEQ_CST) != 0) {
        struct iovec iov = {const_cast<char*>(""), 0};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // A full queue needs no kick: the reader is not blocked then, and its next read checks
        // the pending word first.
        while (nv_sys.sendmsg(w->kick, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
    }
    uint64_t one = 1;
    for (;;) {
        if (nv_sys.write(w->fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return 0;
        if (errno == EINTR) continue;
        // A counter at its ceiling wakes a poll already.
        if (errno == EAGAIN) return 0;
        // Refused: the event stays clear, as it was, so no later read reports a wake that
        // never happened.
        const int err = errno;
        __atomic_store_n(&w->pending, 0, __ATOMIC_RELEASE);
        return -err;
    }
}

int NV_WakeClear(NV_WAKE* w)
{
    if (w == nullptr || w->fd < 0) return -EBADF;
    // Drain the descriptor first: a set that lands in between leaves the word set and at most a
    // spare wake-up, which a later wait drains without reporting it.
    uint64_t count;
    for (;;) {
        if (nv_sys.read(w->fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return -errno;
    }
    return __atomic_exchange_n(&w->pending, 0, __ATOMIC_ACQ_REL) != 0 ? 1 : 0;
}

int NV_WakeClose(NV_WAKE* w)
{
    w->pending = 0;
    w->waiting = 0;
    // The kick exists only on a created wake (fd open); a wake never created may hold any value.
    int rcKick = w->fd >= 0 ? IpcCloseFd(&w->kick) : 0;
    w->kick = -1;
    int rc = IpcCloseFd(&w->fd);
    return rc != 0 ? rc : rcKick;
}
