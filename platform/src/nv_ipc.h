// nv_ipc.h - local message transports of the platform layer: mailslots, message-mode pipes and
// wake events.
//
// The message queues of the runtime carry whole messages between two processes of one
// installation. This layer gives them three small POSIX building blocks:
//   - a mailslot: an AF_UNIX datagram socket that one reader creates under a name and any number
//     of writers open by that name; every write is one message, every read takes one message;
//   - a message-mode pipe: an AF_UNIX seqpacket socket; the server creates it and accepts one
//     client at a time, the client connects by name; message boundaries are kept;
//   - a wake event (eventfd) with which another thread interrupts a blocked read.
//
// Endpoints live in one directory of the installation tree (default "tmp/ipc", relative to the
// current directory, which is the installation's base directory once a module has started). The
// creating side makes the directory when it is missing and keeps it closed to other users (no
// permission bits for "others"); it refuses a directory owned by another user or reached through
// a symbolic link. The file of an endpoint is named after the queue name: a prefix ("mailslot."
// or "pipe."), then the name with every '/' and '\' turned into ':' and ASCII letters folded to
// lower case (queue names are case-insensitive, as on the system the peers were written for).
// Example: "Tarvo/queues/pdvwr.5" -> "tmp/ipc/mailslot.tarvo:queues:pdvwr.5".
//
// The reading side checks every sender's user (SCM_CREDENTIALS on mailslots, SO_PEERCRED on
// pipes) against its own effective user: data from another user is dropped and reported.
//
// Results: functions return 0 (or a byte count) on success and a negative errno value on failure;
// nothing here traces or allocates on the heap. The queue layer above translates the results into
// its own codes and reports them. Every system call goes through nv_sys (nv_syscall.h).
//
// Thread safety: NV_IpcSetEndpointDir is called once at start-up, before any endpoint is created
// or opened. A handle is used by one thread at a time, except NV_WakeSet, which any thread may
// call while another thread waits on the same wake event. Closing a handle while another thread
// uses it is not allowed.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

enum : uint32_t {
    NV_MAILSLOT_MAX_MESSAGE = 16384,   // largest mailslot message, unless create/open say otherwise
    NV_MSGPIPE_MAX_MESSAGE = 131072,   // largest pipe message, unless create/open say otherwise
};

enum : int {
    NV_MAILSLOT_READ_TIMEOUT_MS = 200,  // first-read time-out of a new mailslot
    NV_IPC_WRITE_WAIT_MS = 5000,        // default bound on a write's wait for room
    NV_IPC_PATH_MAX = 108,              // size of sockaddr_un.sun_path, terminating NUL included
    NV_IPC_DIR_MAX = 512,               // longest endpoint directory, terminating NUL included
};

// Read flags.
enum : int {
    NV_IPC_NOWAIT = 1,  // do not wait: -EAGAIN when no message is there
};

// What a read learnt about the message it took (or refused).
struct NV_IPC_MSGINFO {
    size_t length;  // bytes of the message (also set for a refused or oversized one)
    pid_t pid;      // sender's process as the kernel reported it (0 when unknown)
    uid_t uid;      // sender's user as the kernel reported it ((uid_t)-1 when unknown)
};

// ---- Endpoint directory and names ----------------------------------------------------------

// Sets the endpoint directory (nullptr or "" restores "tmp/ipc"). -ENAMETOOLONG when it does not
// fit NV_IPC_DIR_MAX. Call at start-up only.
int NV_IpcSetEndpointDir(const char* dir);
const char* NV_IpcEndpointDir();

enum NV_IPC_KIND : int { NV_IPC_MAILSLOT = 1, NV_IPC_PIPE = 2 };

// Forms the socket path of a queue name into out (NV_IPC_PATH_MAX bytes). -EINVAL for an empty
// name or one holding a control character or ':'; -ENAMETOOLONG when the path does not fit a
// socket address.
int NV_IpcEndpointPath(NV_IPC_KIND kind, const char* name, char* out, size_t outSize);

// ---- Wake event ----------------------------------------------------------------------------

// A manual-reset event: set by NV_WakeSet, cleared by the read that finds it set (which returns
// -EINTR). Several sets before a read count as one. A set while nobody reads stays pending.
struct NV_WAKE {
    int fd;       // eventfd that makes a waiting poll return; -1 when closed
    int pending;  // the event's state (atomic access only): a read checks it without a system call
    int kick;     // with a mailslot bound (NV_MailslotBindWake): a socket connected to it, through
                  // which a set ends a read blocked inside the receive; -1 when none
    int waiting;  // set (atomic access only) while such a read is blocked inside the receive
};

int NV_WakeCreate(NV_WAKE* w);  // created clear; 0 or -errno (fd set to -1 on failure)
int NV_WakeSet(NV_WAKE* w);     // 0 or -errno; any thread, also while another one waits
int NV_WakeClear(NV_WAKE* w);   // 1 when it was set, 0 when it was clear, or -errno
int NV_WakeClose(NV_WAKE* w);   // 0 or -errno; fd (and kick) become -1; no-op when closed

// ---- Mailslot ------------------------------------------------------------------------------

struct NV_MAILSLOT {
    int fd;                 // the socket; -1 when closed
    int reader;             // 1: created here (reads), 0: opened here (writes)
    uint32_t maxMessage;    // reader: largest message accepted; writer: largest message sent
    int readTimeoutMs;      // reader: wait of a read while timeoutState is 1
    int timeoutState;       // reader: 1 after create, 2 after the first read that timed out,
                            // 0 from the next read on (reads then wait until a message arrives)
    int writeWaitMs;        // writer: longest wait for room in the reader's queue
    uid_t allowedUid;       // reader: the only user whose messages are taken
    dev_t dev;              // reader: identity of the socket file it bound, so that close removes
    ino_t ino;              //   the file only while it is still this reader's
    char path[NV_IPC_PATH_MAX];
    int sendTimeoutMs;      // writer: the wait the socket's send time-out is set to (0: none yet)
    unsigned waitedReads;   // reader: reads in a row that found no message waiting (see the read)
    int recvTimeoutMs;      // reader: the wait the socket's receive time-out is set to (-1: none)
    NV_WAKE* boundWake;     // reader: the wake bound by NV_MailslotBindWake, or nullptr
    socklen_t kickLen;      // reader: length of kickAddr (0: no wake bound)
    char kickAddr[NV_IPC_PATH_MAX + 2];  // reader: the bound wake's socket address (sockaddr_un)
};

// Creates the mailslot of a queue name and binds it (reader side). maxMessage 0 means
// NV_MAILSLOT_MAX_MESSAGE. A socket file left by a process that has gone is replaced; a name held
// by a live reader gives -EADDRINUSE; another kind of file at the path gives -EEXIST. The read
// time-out starts at NV_MAILSLOT_READ_TIMEOUT_MS (timeoutState 1). On failure fd is -1.
int NV_MailslotCreate(NV_MAILSLOT* ms, const char* name, uint32_t maxMessage);

// Opens the mailslot of a queue name for writing. maxMessage 0 means NV_MAILSLOT_MAX_MESSAGE.
// -ENOENT when no reader holds the name (no file, or a file left by a reader that has gone): the
// caller retries later. writeWaitMs starts at NV_IPC_WRITE_WAIT_MS. On failure fd is -1.
int NV_MailslotOpen(NV_MAILSLOT* ms, const char* name, uint32_t maxMessage);

// Reads one message into buf (reader side). Waits as timeoutState says, or not at all with
// NV_IPC_NOWAIT; a set wake event (wake may be nullptr) ends the wait first. Results:
//    0             a message of info->length bytes is in buf
//   -ETIMEDOUT     the first-read time-out expired (timeoutState 1 -> 2; later reads wait forever)
//   -EAGAIN        NV_IPC_NOWAIT and no message
//   -EINTR         the wake event was set; it is now clear and no message was taken
//   -EMSGSIZE      a message longer than maxMessage arrived: dropped (info->length its size)
//   -ENOBUFS       the next message is longer than size (and not longer than maxMessage): it is
//                  left in place; info->length gives its size
//   -EPERM         a message from another user (info->uid) or without credentials: dropped
//   -EOPNOTSUPP    the handle was opened for writing
//   other          the failing call's errno
// After -EMSGSIZE and -EPERM the caller reports the drop and reads again. info may be nullptr.
int NV_MailslotRead(NV_MAILSLOT* ms, void* buf, size_t size, int flags, NV_WAKE* wake,
                    NV_IPC_MSGINFO* info);

// Size of the next message without taking it; -EAGAIN when there is none (never waits).
ssize_t NV_MailslotNextSize(NV_MAILSLOT* ms);

// Binds a wake event to a created mailslot, once, before the reader thread starts. Reads that
// pass this wake and a buffer of at least maxMessage bytes then wait inside the receive itself
// (one system call per message, no poll); NV_WakeSet ends such a wait by sending an empty
// datagram from the wake's own socket, which the reader recognises by its address and never
// hands out. Without the binding (or when it fails) reads wait in poll as before, so a failure
// here costs speed only. 0 or -errno.
int NV_MailslotBindWake(NV_MAILSLOT* ms, NV_WAKE* w);

// Writes one message (writer side). Returns the bytes written (always len on success) or:
//   -EMSGSIZE      len is over maxMessage (the caller may split smaller)
//   -ETIMEDOUT     the reader's queue stayed full for writeWaitMs
//   -ECONNREFUSED  the reader has gone: close and open again
//   -EOPNOTSUPP    the handle was created for reading
//   other          the failing call's errno
ssize_t NV_MailslotWrite(NV_MAILSLOT* ms, const void* data, size_t len);

// Closes the socket; a reader also removes its socket file when it is still its own. Returns the
// first failure; fd becomes -1 in any case; no-op on a closed handle.
int NV_MailslotClose(NV_MAILSLOT* ms);

// ---- Message-mode pipe ---------------------------------------------------------------------

struct NV_MSGPIPE {
    int fd;                 // server: listening socket; client: the connection; -1 when closed
    int conn;               // server: the accepted client's connection, -1 while none
    int server;             // 1: created here, 0: opened here
    uint32_t maxMessage;    // largest message sent or read without a size check
    int writeWaitMs;        // longest wait of a write for room
    uid_t allowedUid;       // server: the only user whose connection is accepted
    dev_t dev;              // server: identity of the socket file it bound
    ino_t ino;
    char path[NV_IPC_PATH_MAX];
};

// Creates and listens (server side). maxMessage 0 means NV_MSGPIPE_MAX_MESSAGE. Stale and live
// names as NV_MailslotCreate. On failure fd is -1.
int NV_MsgPipeCreate(NV_MSGPIPE* p, const char* name, uint32_t maxMessage);

// Connects to a pipe (client side); -ENOENT when no server holds the name. On failure fd is -1.
int NV_MsgPipeOpen(NV_MSGPIPE* p, const char* name, uint32_t maxMessage);

// Server: waits for a client (timeoutMs: -1 forever, 0 poll) and accepts it. 0 also when a
// client is already connected; -ETIMEDOUT (or -EAGAIN with timeout 0); -EINTR on a wake;
// -EPERM when the client runs as another user (its connection is closed, info->uid tells who).
int NV_MsgPipeAccept(NV_MSGPIPE* p, int timeoutMs, NV_WAKE* wake, NV_IPC_MSGINFO* info);

// Reads one message; a server without a client accepts one first. timeoutMs as above. Results as
// NV_MailslotRead, except: -ENOBUFS leaves the message in place (read again with a larger
// buffer), -EMSGSIZE drops a message over maxMessage, and -EPIPE reports that the peer closed
// the connection (a server then waits for the next client at its next read).
int NV_MsgPipeRead(NV_MSGPIPE* p, void* buf, size_t size, int timeoutMs, NV_WAKE* wake,
                   NV_IPC_MSGINFO* info);

// Size of the next message without taking it; -EAGAIN when none, -ENOTCONN without a client.
ssize_t NV_MsgPipeNextSize(NV_MSGPIPE* p);

// Writes one message; bytes written or -EMSGSIZE, -ETIMEDOUT, -EPIPE (peer gone), -ENOTCONN
// (server without a client), or the failing call's errno. An empty message sends nothing and
// returns 0 (an empty record would read as the end of the connection).
ssize_t NV_MsgPipeWrite(NV_MSGPIPE* p, const void* data, size_t len);

// Closes the connection and the socket; a server removes its socket file when it is still its
// own. First failure or 0; no-op on a closed handle.
int NV_MsgPipeClose(NV_MSGPIPE* p);
