// nv_ipc_internal.h - helpers shared by the mailslot and the message-mode pipe (nv_ipc.h): the
// endpoint directory, binding with stale-file replacement, connecting by name, bounded waits.
// Not for use outside platform/src.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "nv_ipc.h"

// Milliseconds of the monotonic clock.
int64_t IpcNowMs();

// Milliseconds left until deadline (-1 deadline: forever, returns -1); never below 0.
int IpcRemainingMs(int64_t deadline);

// Deadline of a wait of timeoutMs (-1 stays -1: forever).
int64_t IpcDeadline(int timeoutMs);

// Binds fd to path inside the endpoint directory (made when missing, kept closed to others),
// replacing a socket file whose owner has gone. Records the bound file's identity.
int IpcBindEndpoint(int fd, const char* path, dev_t* dev, ino_t* ino);

// Connects fd to the endpoint at path; -ENOENT when nobody holds it.
int IpcConnectEndpoint(int fd, const char* path);

// Removes path when it still is the file (dev, ino); 0 or -errno (a file that is gone or that
// belongs to someone else now is left alone and counts as success).
int IpcUnlinkEndpoint(const char* path, dev_t dev, ino_t ino);

// Waits until fd is readable, the wake event is set, or timeoutMs passes (-1 forever, 0 poll).
// 1: readable (or hung up / in error: the next receive tells); 0: time-out; -EINTR: the wake
// event was set and is now clear; other negative errno: the wait failed. A readable descriptor
// may still have nothing to receive (another reader was quicker): the caller tries and waits
// again.
int IpcWaitReadable(int fd, NV_WAKE* wake, int64_t deadline);

// Sends one message, waiting at most waitMs for room. Bytes sent or negative errno (-ETIMEDOUT
// when the wait ran out).
// kernelWaitMs (may be null): the send time-out the socket carries, kept by the caller; the
// send then waits for room inside the kernel (one call) and the time-out is set when the wait
// asked for differs from it.
ssize_t IpcSendBounded(int fd, const void* data, size_t len, int waitMs, int* kernelWaitMs = nullptr);

// Receives (or with MSG_PEEK looks at) one message without waiting, with MSG_TRUNC so that the
// result is the message's full length. Fills info with the sender's credentials when the kernel
// passed them (SCM_CREDENTIALS); *hasCred tells whether it did. Negative errno on failure.
// from (may be null): receives the sender's address, *fromLen its length (0 for a sender that
// has none, which is every mailslot writer). wait: block inside the receive (EINTR is then
// returned to the caller, who checks its wake before it waits again).
ssize_t IpcReceive(int fd, void* buf, size_t size, int flags, NV_IPC_MSGINFO* info,
                   bool* hasCred, void* from = nullptr, socklen_t* fromLen = nullptr, bool wait = false);

// Whether the wake event (may be nullptr) was set; clears it. No system call while it is clear.
bool IpcWakeTaken(NV_WAKE* wake);

// Closes fd when it is open; 0 or -errno.
int IpcCloseFd(int* fd);
