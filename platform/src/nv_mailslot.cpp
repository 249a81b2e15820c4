// nv_mailslot.cpp - the mailslot: one AF_UNIX datagram socket per queue name, bound by the
// reader, written by any number of writers through connected datagram sockets. Each message is
// one datagram; the kernel keeps the boundaries. See nv_ipc.h for the contract.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "nv_ipc.h"
#include "nv_ipc_internal.h"
#include "nv_syscall.h"

// Datagrams a reader took from its socket in one call, handed out one per read in their order.
// Each place holds up to maxMessage bytes; length is the datagram's own size (longer ones were
// cut and are dropped when their turn comes).
struct NV_MAILSLOT_BATCH {
    static constexpr unsigned kCount = 8;
    unsigned next;
    unsigned count;
    size_t length[kCount];
    NV_IPC_MSGINFO info[kCount];
    bool hasCred[kCount];
    uint8_t* data;  // kCount places of maxMessage bytes
};

namespace {

void FreeBatch(NV_MAILSLOT* ms)
{
    NV_MAILSLOT_BATCH* b = ms->batch;
    if (b == nullptr) return;
    if (b->data != nullptr) {
        explicit_bzero(b->data, size_t(NV_MAILSLOT_BATCH::kCount) * ms->maxMessage);
        free(b->data);
    }
    explicit_bzero(b, sizeof(*b));
    free(b);
    ms->batch = nullptr;
}

// Fills the batch with what waits in the socket (one call): the number taken, or -errno
// (-EAGAIN when nothing waits).
int FillBatch(NV_MAILSLOT* ms)
{
    NV_MAILSLOT_BATCH* b = ms->batch;
    if (b == nullptr) {
        b = static_cast<NV_MAILSLOT_BATCH*>(calloc(1, sizeof(NV_MAILSLOT_BATCH)));
        if (b == nullptr) return -ENOMEM;
        b->data = static_cast<uint8_t*>(malloc(size_t(NV_MAILSLOT_BATCH::kCount) * ms->maxMessage));
        if (b->data == nullptr) {
            free(b);
            return -ENOMEM;
        }
        ms->batch = b;
    }
    union Control {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(struct ucred))];
    } control[NV_MAILSLOT_BATCH::kCount];
    struct iovec iov[NV_MAILSLOT_BATCH::kCount];
    struct mmsghdr msgs[NV_MAILSLOT_BATCH::kCount];
    memset(msgs, 0, sizeof(msgs));
    for (unsigned i = 0; i < NV_MAILSLOT_BATCH::kCount; ++i) {
        iov[i].iov_base = b->data + size_t(i) * ms->maxMessage;
        iov[i].iov_len = ms->maxMessage;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = control[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof(control[i].bytes);
    }
    int n;
    do {
        n = nv_sys.recvmmsg(ms->fd, msgs, NV_MAILSLOT_BATCH::kCount, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC,
                            nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (int i = 0; i < n; ++i) {
        struct msghdr& h = msgs[i].msg_hdr;
        b->length[i] = msgs[i].msg_len;
        b->info[i] = NV_IPC_MSGINFO{};
        b->info[i].length = msgs[i].msg_len;
        b->info[i].uid = static_cast<uid_t>(-1);
        b->hasCred[i] = false;
        if (h.msg_controllen == 0) continue;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
                c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
                struct ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof(cred));
                b->info[i].pid = cred.pid;
                b->info[i].uid = cred.uid;
                b->hasCred[i] = true;
            }
        }
    }
    b->next = 0;
    b->count = static_cast<unsigned>(n);
    return n;
}

// Readers of larger messages read one at a time (the batch would take kCount such places).
constexpr uint32_t kBatchMaxMessage = 65536;

bool BatchHolds(const NV_MAILSLOT* ms)
{
    return ms->batch != nullptr && ms->batch->next < ms->batch->count;
}

// The next datagram of the batch, with the same answers as a read from the socket.
int TakeFromBatch(NV_MAILSLOT* ms, void* buf, size_t size, NV_IPC_MSGINFO* info)
{
    NV_MAILSLOT_BATCH* b = ms->batch;
    const unsigned i = b->next;
    const size_t n = b->length[i];
    *info = b->info[i];
    const bool allowed = b->hasCred[i] && info->uid == ms->allowedUid;
    // One that the buffer cannot hold but the mailslot accepts stays for a larger buffer.
    if (allowed && n > size && n <= ms->maxMessage) return -ENOBUFS;
    ++b->next;
    uint8_t* place = b->data + size_t(i) * ms->maxMessage;
    if (!allowed || n > ms->maxMessage || n > size) {
        explicit_bzero(place, n < ms->maxMessage ? n : ms->maxMessage);
        return allowed ? -EMSGSIZE : -EPERM;
    }
    memcpy(buf, place, n);
    explicit_bzero(place, n);
    return 0;
}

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
}

int Fail(NV_MAILSLOT* ms, int rc)
{
    IpcCloseFd(&ms->fd);
    return rc;
}

// Takes the next message without waiting: 0, -EAGAIN when there is none, or the read's refusal.
int TakeMessage(NV_MAILSLOT* ms, void* buf, size_t size, NV_IPC_MSGINFO* info)
{
    if (BatchHolds(ms)) return TakeFromBatch(ms, buf, size, info);
    if (size >= ms->maxMessage && ms->maxMessage <= kBatchMaxMessage) {
        // Whatever waits comes in one call; the reads that follow are served from the batch.
        int rc = FillBatch(ms);
        if (rc > 0) return TakeFromBatch(ms, buf, size, info);
        if (rc != -ENOMEM) return rc == 0 ? -EAGAIN : rc;
    }
    bool hasCred;
    ssize_t n;
    if (size < ms->maxMessage) {
        // A message that the buffer cannot hold but the mailslot accepts stays in place, so that
        // the caller can come back with a larger buffer.
        n = IpcReceive(ms->fd, nullptr, 0, MSG_PEEK, info, &hasCred);
        if (n < 0) return static_cast<int>(n);
        if (hasCred && info->uid == ms->allowedUid && static_cast<size_t>(n) > size &&
            static_cast<size_t>(n) <= ms->maxMessage) {
            return -ENOBUFS;
        }
    }
    n = IpcReceive(ms->fd, buf, size, 0, info, &hasCred);
    if (n < 0) return static_cast<int>(n);
    if (!hasCred || info->uid != ms->allowedUid) return -EPERM;
    // Never more than size bytes were stored; the rest of a longer datagram is discarded.
    if (static_cast<size_t>(n) > ms->maxMessage || static_cast<size_t>(n) > size) return -EMSGSIZE;
    return 0;
}

}  // namespace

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
    int64_t deadline = noWait ? IpcNowMs()
                              : ms->timeoutState == 1 ? IpcDeadline(ms->readTimeoutMs) : -1;
    // A reader whose reads keep finding the queue empty (one answer waited for after another)
    // waits first and then takes, saving a take that would find nothing; every eighth such read
    // tries to take first, and one that finds a message (a stream of them) goes back to taking
    // first. Datagrams already taken from the socket are always handed out at once.
    bool take = noWait || ms->waitedReads % 8 == 0 || BatchHolds(ms);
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
    if (BatchHolds(ms)) return static_cast<ssize_t>(ms->batch->length[ms->batch->next]);
    NV_IPC_MSGINFO info;
    bool hasCred;
    return IpcReceive(ms->fd, nullptr, 0, MSG_PEEK, &info, &hasCred);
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
    FreeBatch(ms);
    if (ms->fd < 0) return 0;
    int rc = 0;
    if (ms->reader) rc = IpcUnlinkEndpoint(ms->path, ms->dev, ms->ino);
    int rcClose = IpcCloseFd(&ms->fd);
    return rc != 0 ? rc : rcClose;
}
