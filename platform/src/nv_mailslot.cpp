// nv_mailslot.cpp - the mailslot: one AF_UNIX datagram socket per queue name, bound by the
// reader, written by any number of writers through connected datagram sockets. Each message is
// one datagram; the kernel keeps the boundaries. See nv_ipc.h for the contract.
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "nv_ipc.h"
#include "nv_ipc_internal.h"
#include "nv_syscall.h"

namespace {

void ResetMailslot(NV_MAILSLOT* ms, int reader, uint32_t maxMessage)
{
    memset(ms, 0, sizeof(*ms));
    ms->fd = -1;
    ms->reader = reader;
    ms->maxMessage = maxMessage != 0 ? maxMessage : NV_MAILSLOT_MAX_MESSAGE;
    ms->readTimeoutMs = NV_MAILSLOT_READ_TIMEOUT_MS;
    ms->timeoutState = 1;
    ms->writeWaitMs = NV_IPC_WRITE_WAIT_MS;
    ms->allowedUid = nv_sys.geteuid();
    ms->recvTimeoutMs = -1;
}

// Whether a datagram came from the bound wake's socket (a kick, never a message).
bool IsKick(const NV_MAILSLOT* ms, const sockaddr_un& from, socklen_t fromLen)
{
    return ms->kickLen != 0 && fromLen == ms->kickLen && memcmp(&from, ms->kickAddr, fromLen) == 0;
}

// Receives without waiting (or with MSG_PEEK looks at) the next datagram that is not a kick;
// kicks met on the way are dropped.
ssize_t ReceiveSkippingKicks(NV_MAILSLOT* ms, void* buf, size_t size, int flags, NV_IPC_MSGINFO* info,
                             bool* hasCred)
{
    for (;;) {
        sockaddr_un from;
        socklen_t fromLen = sizeof(from);
        ssize_t n = IpcReceive(ms->fd, buf, size, flags, info, hasCred, &from, &fromLen);
        if (n < 0 || !IsKick(ms, from, fromLen)) return n;
        if ((flags & MSG_PEEK) != 0) {
            n = IpcReceive(ms->fd, nullptr, 0, 0, info, hasCred, &from, &fromLen);
            if (n < 0) return n;
        }
    }
}

int Fail(NV_MAILSLOT* ms, int rc)
{
    IpcCloseFd(&ms->fd);
    return rc;
}

// Takes the next message without waiting: 0, -EAGAIN when there is none, or the read's refusal.
int TakeMessage(NV_MAILSLOT* ms, void* buf, size_t size, NV_IPC_MSGINFO* info)
{
    bool hasCred;
    ssize_t n;
    if (size < ms->maxMessage) {
        // A message that the buffer cannot hold but the mailslot accepts stays in place, so that
        // the caller can come back with a larger buffer.
        n = ReceiveSkippingKicks(ms, nullptr, 0, MSG_PEEK, info, &hasCred);
        if (n < 0) return static_cast<int>(n);
        if (hasCred && info->uid == ms->allowedUid && static_cast<size_t>(n) > size &&
            static_cast<size_t>(n) <= ms->maxMessage) {
            return -ENOBUFS;
        }
    }
    n = ReceiveSkippingKicks(ms, buf, size, 0, info, &hasCred);
    if (n < 0) return static_cast<int>(n);
    if (!hasCred || info->uid != ms->allowedUid) return -EPERM;
    // Never more than size bytes were stored; the rest of a longer datagram is discarded.
    if (static_cast<size_t>(n) > ms->maxMessage || static_cast<size_t>(n) > size) return -EMSGSIZE;
    return 0;
}

// The receive time-out the socket carries for a blocking read: the first-read wait while the
// time-out state is 1, none after. false when it cannot be set (the read then waits in poll).
bool SetReceiveWait(NV_MAILSLOT* ms)
{
    int want = ms->timeoutState == 1 && ms->readTimeoutMs >= 0 ? ms->readTimeoutMs : -1;
    // A socket time-out of 0 means no time-out at all: a first read that must not wait polls.
    if (want == 0) return false;
    if (want == ms->recvTimeoutMs) return true;
    struct timeval tv = {0, 0};
    if (want > 0) {
        tv.tv_sec = want / 1000;
        tv.tv_usec = (want % 1000) * 1000;
    }
    if (nv_sys.setsockopt(ms->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) return false;
    ms->recvTimeoutMs = want;
    return true;
}

// A read that waits inside the receive: one system call per message. The wake (bound to this
// mailslot, or none) ends the wait through its kick datagram; see NV_WakeSet.
int ReadBlocking(NV_MAILSLOT* ms, void* buf, size_t size, NV_WAKE* wake, NV_IPC_MSGINFO* info)
{
    for (;;) {
        if (wake != nullptr) {
            __atomic_store_n(&wake->waiting, 1, __ATOMIC_SEQ_CST);
            if (__atomic_load_n(&wake->pending, __ATOMIC_SEQ_CST) != 0) {
                __atomic_store_n(&wake->waiting, 0, __ATOMIC_RELAXED);
                int was = NV_WakeClear(wake);
                if (was != 0) return was > 0 ? -EINTR : was;
                continue;
            }
        }
        sockaddr_un from;
        socklen_t fromLen = sizeof(from);
        bool hasCred;
        ssize_t n = IpcReceive(ms->fd, buf, size, 0, info, &hasCred, &from, &fromLen, true);
        if (wake != nullptr) __atomic_store_n(&wake->waiting, 0, __ATOMIC_RELAXED);
        if (n < 0) {
            if (n == -EINTR) continue;  // a signal: the wake is looked at again, then the wait goes on
            if (n == -EAGAIN || n == -EWOULDBLOCK) {
                // The socket's receive time-out: only the first read of a new mailslot has one.
                if (ms->timeoutState == 1) ms->timeoutState = 2;
                return -ETIMEDOUT;
            }
            return static_cast<int>(n);
        }
        if (IsKick(ms, from, fromLen)) continue;
        if (!hasCred || info->uid != ms->allowedUid) return -EPERM;
        if (static_cast<size_t>(n) > ms->maxMessage || static_cast<size_t>(n) > size) return -EMSGSIZE;
        return 0;
    }
}

}  // namespace

int NV_MailslotBindWake(NV_MAILSLOT* ms, NV_WAKE* w)
{
    if (ms->fd < 0 || w == nullptr || w->fd < 0) return -EBADF;
    if (!ms->reader) return -EOPNOTSUPP;
    if (w->kick >= 0 || ms->boundWake != nullptr) return -EALREADY;
    int fd = nv_sys.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    // An address of its own (the kernel picks a free abstract name), by which the reader tells
    // its kicks from messages: mailslot writers have no address.
    sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    socklen_t len = sizeof(addr);
    int rc = 0;
    if (nv_sys.bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 ||
        nv_sys.getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        rc = -errno;
    } else if (len <= sizeof(sa_family_t) || len > sizeof(ms->kickAddr)) {
        rc = -EINVAL;
    } else {
        rc = IpcConnectEndpoint(fd, ms->path);
    }
    if (rc != 0) {
        IpcCloseFd(&fd);
        return rc;
    }
    memcpy(ms->kickAddr, &addr, len);
    ms->kickLen = len;
    ms->boundWake = w;
    w->waiting = 0;
    w->kick = fd;
    return 0;
}

int NV_MailslotCreate(NV_MAILSLOT* ms, const char* name, uint32_t maxMessage)
{
    ResetMailslot(ms, 1, maxMessage);
    int rc = NV_IpcEndpointPath(NV_IPC_MAILSLOT, name, ms->path, sizeof(ms->path));
    if (rc != 0) return rc;
    ms->fd = nv_sys.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ms->fd < 0) return Fail(ms, -errno);
    // Every datagram then carries its sender's pid, uid and gid, filled in by the kernel.
    int on = 1;
    if (nv_sys.setsockopt(ms->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
        return Fail(ms, -errno);
    }
    rc = IpcBindEndpoint(ms->fd, ms->path, &ms->dev, &ms->ino);
    if (rc != 0) return Fail(ms, rc);
    return 0;
}

int NV_MailslotOpen(NV_MAILSLOT* ms, const char* name, uint32_t maxMessage)
{
    ResetMailslot(ms, 0, maxMessage);
    int rc = NV_IpcEndpointPath(NV_IPC_MAILSLOT, name, ms->path, sizeof(ms->path));
    if (rc != 0) return rc;
    ms->fd = nv_sys.socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ms->fd < 0) return Fail(ms, -errno);
    rc = IpcConnectEndpoint(ms->fd, ms->path);
    if (rc != 0) return Fail(ms, rc);
    return 0;
}

int NV_MailslotRead(NV_MAILSLOT* ms, void* buf, size_t size, int flags, NV_WAKE* wake,
                    NV_IPC_MSGINFO* info)
{
    NV_IPC_MSGINFO local;
    if (info == nullptr) info = &local;
    memset(info, 0, sizeof(*info));
    if (ms->fd < 0) return -EBADF;
    if (!ms->reader) return -EOPNOTSUPP;
    if (buf == nullptr) size = 0;
    // After the first read that timed out, reads wait until a message arrives.
    if (ms->timeoutState == 2) ms->timeoutState = 0;
    const bool noWait = (flags & NV_IPC_NOWAIT) != 0;
    // A buffer that holds any message needs no look before the take, and a wake that can end a
    // blocked receive (or none at all) lets the read wait inside the receive.
    if (!noWait && size >= ms->maxMessage && (wake == nullptr || (wake == ms->boundWake && wake->kick >= 0)) &&
        SetReceiveWait(ms)) {
        return ReadBlocking(ms, buf, size, wake, info);
    }
    int64_t deadline = noWait ? IpcNowMs()
                              : ms->timeoutState == 1 ? IpcDeadline(ms->readTimeoutMs) : -1;
    // A reader whose reads keep finding the queue empty (one answer waited for after another)
    // waits first and then takes, saving a take that would find nothing; every eighth such read
    // tries to take first, and one that finds a message (a stream of them) goes back to taking
    // first.
    bool take = noWait || ms->waitedReads % 8 == 0;
    bool first = true;
    for (;;) {
        // A pending wake goes first, even before a message that is already there: a reader
        // being stopped stops while messages keep coming, and the message stays for later.
        if (IpcWakeTaken(wake)) return -EINTR;
        if (take) {
            int rc = TakeMessage(ms, buf, size, info);
            if (rc != -EAGAIN) {
                ms->waitedReads = first ? 0 : (ms->waitedReads + 1) % 0x10000;
                return rc;
            }
        }
        take = true;
        first = false;
        int ready = IpcWaitReadable(ms->fd, wake, deadline);
        if (ready < 0) return ready;
        if (ready == 0) {
            if (noWait) return -EAGAIN;
            if (ms->timeoutState == 1) ms->timeoutState = 2;
            return -ETIMEDOUT;
        }
    }
}

ssize_t NV_MailslotNextSize(NV_MAILSLOT* ms)
{
    if (ms->fd < 0) return -EBADF;
    if (!ms->reader) return -EOPNOTSUPP;
    NV_IPC_MSGINFO info;
    bool hasCred;
    return ReceiveSkippingKicks(ms, nullptr, 0, MSG_PEEK, &info, &hasCred);
}

ssize_t NV_MailslotWrite(NV_MAILSLOT* ms, const void* data, size_t len)
{
    if (ms->fd < 0) return -EBADF;
    if (ms->reader) return -EOPNOTSUPP;
    if (len > ms->maxMessage) return -EMSGSIZE;
    ssize_t n = IpcSendBounded(ms->fd, data, len, ms->writeWaitMs, &ms->sendTimeoutMs);
    // The reader has closed (or died): this connection leads nowhere any more.
    if (n == -ECONNREFUSED || n == -ENOTCONN || n == -ECONNRESET) return -ECONNREFUSED;
    return n;
}

int NV_MailslotClose(NV_MAILSLOT* ms)
{
    if (ms->fd < 0) return 0;
    int rc = 0;
    if (ms->reader) rc = IpcUnlinkEndpoint(ms->path, ms->dev, ms->ino);
    int rcClose = IpcCloseFd(&ms->fd);
    return rc != 0 ? rc : rcClose;
}
