// nv_msgpipe.cpp - the message-mode pipe: an AF_UNIX seqpacket socket per queue name. The server
// binds and listens and takes one client at a time (lazily, at its first read); the client
// connects by name. Each write is one record and each read takes one record. See nv_ipc.h.
#include <cerrno>
#include <cstring>

#include "nv_ipc.h"
#include "nv_ipc_internal.h"
#include "nv_syscall.h"

namespace {

void ResetPipe(NV_MSGPIPE* p, int server, uint32_t maxMessage)
{
    memset(p, 0, sizeof(*p));
    p->fd = -1;
    p->conn = -1;
    p->server = server;
    p->maxMessage = maxMessage != 0 ? maxMessage : NV_MSGPIPE_MAX_MESSAGE;
    p->writeWaitMs = NV_IPC_WRITE_WAIT_MS;
    p->allowedUid = nv_sys.geteuid();
}

int Fail(NV_MSGPIPE* p, int rc)
{
    IpcCloseFd(&p->fd);
    return rc;
}

// The descriptor that carries messages: the accepted client on a server, else the socket.
int Connection(const NV_MSGPIPE* p)
{
    return p->server ? p->conn : p->fd;
}

int AcceptUntil(NV_MSGPIPE* p, int64_t deadline, NV_WAKE* wake, NV_IPC_MSGINFO* info)
{
    for (;;) {
        int ready = IpcWaitReadable(p->fd, wake, deadline);
        if (ready < 0) return ready;
        if (ready == 0) return -ETIMEDOUT;
        int c = nv_sys.accept4(p->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // The client gave up between the wake-up and the accept: wait for the next one.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EINTR) {
                continue;
            }
            return -errno;
        }
        struct ucred cred;
        socklen_t len = sizeof(cred);
        int rc = 0;
        if (nv_sys.getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            rc = -errno;
        } else {
            info->pid = cred.pid;
            info->uid = cred.uid;
            if (cred.uid != p->allowedUid) rc = -EPERM;
        }
        if (rc != 0) {
            IpcCloseFd(&c);
            return rc;
        }
        p->conn = c;
        return 0;
    }
}

// Takes the next record without waiting: 0, -EAGAIN when there is none, or the read's refusal.
int TakeRecord(NV_MSGPIPE* p, void* buf, size_t size, NV_IPC_MSGINFO* info)
{
    const int fd = Connection(p);
    bool hasCred;
    ssize_t n;
    if (size < p->maxMessage) {
        // A record longer than the buffer stays queued for a read with a larger buffer.
        n = IpcReceive(fd, nullptr, 0, MSG_PEEK, info, &hasCred);
        if (n < 0 && n != -ECONNRESET) return static_cast<int>(n);
        if (n > 0 && static_cast<size_t>(n) > size && static_cast<size_t>(n) <= p->maxMessage) {
            return -ENOBUFS;
        }
    }
    n = IpcReceive(fd, buf, size, 0, info, &hasCred);
    if (n == 0 || n == -ECONNRESET) {
        // Writers never send an empty record, so this is the end of the connection; a server
        // takes the next client at its next read.
        if (p->server) IpcCloseFd(&p->conn);
        return -EPIPE;
    }
    if (n < 0) return static_cast<int>(n);
    if (static_cast<size_t>(n) > size) return -EMSGSIZE;
    return 0;
}

}  // namespace

int NV_MsgPipeCreate(NV_MSGPIPE* p, const char* name, uint32_t maxMessage)
{
    ResetPipe(p, 1, maxMessage);
    int rc = NV_IpcEndpointPath(NV_IPC_PIPE, name, p->path, sizeof(p->path));
    if (rc != 0) return rc;
    p->fd = nv_sys.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p->fd < 0) return Fail(p, -errno);
    rc = IpcBindEndpoint(p->fd, p->path, &p->dev, &p->ino);
    if (rc != 0) return Fail(p, rc);
    // One client at a time, as a single-instance pipe; a second one waits in the backlog.
    if (nv_sys.listen(p->fd, 1) != 0) {
        rc = -errno;
        IpcUnlinkEndpoint(p->path, p->dev, p->ino);
        return Fail(p, rc);
    }
    return 0;
}

int NV_MsgPipeOpen(NV_MSGPIPE* p, const char* name, uint32_t maxMessage)
{
    ResetPipe(p, 0, maxMessage);
    int rc = NV_IpcEndpointPath(NV_IPC_PIPE, name, p->path, sizeof(p->path));
    if (rc != 0) return rc;
    p->fd = nv_sys.socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (p->fd < 0) return Fail(p, -errno);
    rc = IpcConnectEndpoint(p->fd, p->path);
    if (rc != 0) return Fail(p, rc);
    return 0;
}

int NV_MsgPipeAccept(NV_MSGPIPE* p, int timeoutMs, NV_WAKE* wake, NV_IPC_MSGINFO* info)
{
    NV_IPC_MSGINFO local;
    if (info == nullptr) info = &local;
    memset(info, 0, sizeof(*info));
    info->uid = static_cast<uid_t>(-1);
    if (p->fd < 0) return -EBADF;
    if (!p->server) return -EOPNOTSUPP;
    if (p->conn >= 0) return 0;
    int rc = AcceptUntil(p, IpcDeadline(timeoutMs), wake, info);
    return rc == -ETIMEDOUT && timeoutMs == 0 ? -EAGAIN : rc;
}

int NV_MsgPipeRead(NV_MSGPIPE* p, void* buf, size_t size, int timeoutMs, NV_WAKE* wake,
                   NV_IPC_MSGINFO* info)
{
    NV_IPC_MSGINFO local;
    if (info == nullptr) info = &local;
    memset(info, 0, sizeof(*info));
    if (p->fd < 0) return -EBADF;
    if (buf == nullptr) size = 0;
    const int64_t deadline = IpcDeadline(timeoutMs);
    const int timedOut = timeoutMs == 0 ? -EAGAIN : -ETIMEDOUT;
    if (IpcWakeTaken(wake)) return -EINTR;
    if (p->server && p->conn < 0) {
        int rc = AcceptUntil(p, deadline, wake, info);
        if (rc != 0) return rc == -ETIMEDOUT ? timedOut : rc;
    }
    for (;;) {
        int rc = TakeRecord(p, buf, size, info);
        if (rc != -EAGAIN) return rc;
        int ready = IpcWaitReadable(Connection(p), wake, deadline);
        if (ready < 0) return ready;
        if (ready == 0) return timedOut;
        if (IpcWakeTaken(wake)) return -EINTR;
    }
}

ssize_t NV_MsgPipeNextSize(NV_MSGPIPE* p)
{
    if (p->fd < 0) return -EBADF;
    int fd = Connection(p);
    if (fd < 0) return -ENOTCONN;
    NV_IPC_MSGINFO info;
    bool hasCred;
    return IpcReceive(fd, nullptr, 0, MSG_PEEK, &info, &hasCred);
}

ssize_t NV_MsgPipeWrite(NV_MSGPIPE* p, const void* data, size_t len)
{
    if (p->fd < 0) return -EBADF;
    int fd = Connection(p);
    if (fd < 0) return -ENOTCONN;
    if (len > p->maxMessage) return -EMSGSIZE;
    if (len == 0) return 0;
    ssize_t n = IpcSendBounded(fd, data, len, p->writeWaitMs);
    if (n == -ECONNRESET || n == -ENOTCONN) return -EPIPE;
    return n;
}

int NV_MsgPipeClose(NV_MSGPIPE* p)
{
    if (p->fd < 0) return 0;
    int rc = IpcCloseFd(&p->conn);
    if (p->server) {
        int rcUnlink = IpcUnlinkEndpoint(p->path, p->dev, p->ino);
        if (rc == 0) rc = rcUnlink;
    }
    int rcClose = IpcCloseFd(&p->fd);
    return rc != 0 ? rc : rcClose;
}
