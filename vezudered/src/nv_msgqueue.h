// nv_msgqueue.h - message queues: whole messages in one direction between two processes.
//
// One side creates a queue under a name and reads from it (role 2); the other side opens it by
// that name and writes to it (role 1). A queue is a mailslot or a message-mode pipe of the
// platform layer (nv_ipc.h), chosen by flag bit 0. A handle is a framed-protocol context (gwp.h,
// mode '\') with the queue's transport plugged in: on mailslots its own part format, record
// checker, part builder and part joiner; on pipes the library's signature frame.
//
// Mailslot part formats (both sides of one queue agree on flag bits 0 and 6):
//   framed (flags & 65 == 65): every datagram is FE FF FD, a kind byte, then up to split size - 4
//     message bytes; kind FB: more parts follow, FA: last part of a data message, FC / FD: last
//     part of a control message of code 4096 / 8192. Splitting, joining and control are on.
//   legacy: a message not longer than the split size is one datagram as it is; a longer one
//     (with the split option) goes as parts FF FF + split size - 2 bytes taken from offset 2 on,
//     then a last part that begins with the message's own first two bytes.
//
// Inside the reader every datagram taken is kept in the context's input buffer as a record: a
// 4-byte big-endian length, then the datagram. The checkers and joiners below walk these records.
//
// Parts are joined per sender: the reader keeps the parts of an unfinished message apart for each
// writing process (the sender's process id, which the kernel puts on every datagram), and hands a
// message's records to the framing layer only once its last part has come, so that one sender's
// parts never reach another sender's message. A pending join is dropped (and reported) when its
// sender sends a message of its own instead of the next part, after NV_MSGQUEUE_JOIN_IDLE_MS
// without a part, or when it grows past the largest message; its later parts up to the last one
// are then dropped too. In the framed format a continuation part must be as long as a split size
// the writers use (a power of two from NV_MSGQUEUE_PART_MIN to the largest datagram; all parts of
// one message alike) and no last part may be longer: anything else cannot be a part of a message
// and is dropped. The wire format is unchanged.
//
// Results are NV_RESULT codes: see each operation. Failed platform calls are traced at level 30
// with the context "vezudered/msgqueue"; dropped datagrams (another user's, oversized) and
// discarded malformed messages are traced too.
//
// Thread-safety: a handle has no lock. One thread reads a created handle; the writers of an
// opened handle serialise themselves. NV_MsgQueueWake may be called from any thread while
// another one reads. NV_MsgQueueClose must not run while another thread uses the handle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gwp.h"
#include "nv_ipc.h"
#include "nv_result.h"

// Flags of NV_MsgQueueCreate / NV_MsgQueueOpen.
enum : unsigned {
    NV_MSGQUEUE_MAILSLOT = 0x01,    // mailslot; clear: message-mode pipe
    NV_MSGQUEUE_JOIN = 0x02,        // legacy mailslot format: the reader joins parts
    NV_MSGQUEUE_SPLIT = 0x04,       // legacy mailslot format: the writer splits long messages
    NV_MSGQUEUE_PIPE_NOKEEP = 0x10, // pipe: bit 5 has no effect
    NV_MSGQUEUE_PIPE_KEEP = 0x20,   // pipe: a message longer than the reader's buffer is kept and
                                    // handed out in pieces by the following reads
    NV_MSGQUEUE_FRAMED = 0x40,      // with bit 0: framed part format (4-byte part headers)
};

// Control codes of NV_MsgQueueControl.
enum : int {
    NV_MSGQUEUE_CONTROL_REQUEST = 4096,  // delivered to the reader as 305 (NV_NEGREQUEST)
    NV_MSGQUEUE_CONTROL_ANSWER = 8192,   // swallowed by the reader
};

// Part kinds of the framed format, and its header.
enum : uint8_t {
    NV_MSGQUEUE_PART_LAST = 0xFA,
    NV_MSGQUEUE_PART_MORE = 0xFB,
    NV_MSGQUEUE_PART_REQUEST = 0xFC,
    NV_MSGQUEUE_PART_ANSWER = 0xFD,
};
enum : size_t {
    NV_MSGQUEUE_PART_HEADER = 4,   // FE FF FD + kind
    NV_MSGQUEUE_RECORD_HEADER = 4, // big-endian length of a record in the reader's input
    NV_MSGQUEUE_NAME_MAX = 64,     // longest system name of a queue
};

enum : uint32_t {
    NV_MSGQUEUE_MAX_RECEIVE = 16384,  // largest datagram a mailslot reader accepts
    NV_MSGQUEUE_SPLIT_SIZE = 16384,   // largest datagram a mailslot writer sends, at first
    NV_MSGQUEUE_SPLIT_MIN = 256,      // below this the split size is no longer halved
};

enum : int { NV_MSGQUEUE_ROLE_WRITER = 1, NV_MSGQUEUE_ROLE_READER = 2 };

enum : uint32_t { NV_MSGQUEUE_PART_MIN = 128 };  // shortest continuation datagram (split size 256 halved)
enum : size_t { NV_MSGQUEUE_JOIN_SLOTS = 8 };    // senders with an unfinished message at one time
enum : int { NV_MSGQUEUE_JOIN_IDLE_MS = 30000 }; // a join without a new part this long is dropped

// One sender's unfinished message (reader side).
struct NV_MSGQUEUE_SENDERJOIN {
    bool used;           // the slot holds a sender's join
    pid_t sender;
    int64_t lastMs;      // monotonic time of its last part
    uint32_t partSize;   // datagram size of its continuation parts
    size_t joined;       // message bytes held so far
    bool discarding;     // dropped: its parts up to the last one are dropped as well
    GWP_BUFFER records;  // its parts so far, as records
};

// Control kinds handed to the part builder and reported by the part joiner.
enum : int { NV_MSGQUEUE_KIND_DATA = 0, NV_MSGQUEUE_KIND_REQUEST = 1, NV_MSGQUEUE_KIND_ANSWER = 2 };

// The per-call data passed as the framed-protocol `arg`: the builder takes the kind from it, the
// joiner reports the kind of the message it joined.
struct NV_MSGQUEUE_CALL {
    int kind;
};

struct NV_MSGQUEUE {
    GWP_CONTEXT gwp;        // first: the transport operations find the handle from the context
    NV_RESULT lastRead;     // result of the last raw read
    NV_RESULT lastWrite;    // result of the last raw write
    GWP_BUFFER leftover;    // pipes with bit 5: the rest of a message not yet handed out
    GWP_BUFFER pipeStash;   // pipe reader: a record longer than the room the framing layer gave
    uint32_t maxReceive;    // largest datagram accepted (mailslot reader)
    uint32_t splitSize;     // largest datagram written (mailslot writer); 0: no limit
    unsigned flags;
    int role;               // NV_MSGQUEUE_ROLE_*
    bool created;           // reader side
    bool writerSplits;
    bool readerJoins;
    bool framed;            // framed part format
    bool pipe;
    bool keepLeftover;      // pipes with bit 5 and not bit 4
    bool controlAllowed;    // mailslot opened in the framed format
    NV_MSGQUEUE_SENDERJOIN joins[NV_MSGQUEUE_JOIN_SLOTS];  // mailslot reader: per-sender joins
    GWP_BUFFER ready;       // mailslot reader: records of a joined message not yet handed out
    int joinIdleMs;         // mailslot reader: idle limit of a join (NV_MSGQUEUE_JOIN_IDLE_MS)
    NV_WAKE wake;           // created queues: interrupts a waiting read
    NV_MAILSLOT mailslot;
    NV_MSGPIPE msgpipe;
    char name[NV_MSGQUEUE_NAME_MAX + 1];  // system name, "\\.\mailslot\..." or "\\.\pipe\..."
    bool tryOnly;           // writer: inside NV_MsgQueueTryWrite (a full queue is no failure)
};

// Creates the queue (reader side): 0, 22 (bad name), 12 (no memory), or the platform's failure
// (98 when a live reader holds the name). *out is null on any failure.
NV_RESULT NV_MsgQueueCreate(NV_MSGQUEUE** out, const char* name, unsigned flags);

// Opens an existing queue for writing: 0, 22, 12, 2 (no reader holds the name yet: retry later),
// or the platform's failure. *out is null on any failure.
NV_RESULT NV_MsgQueueOpen(NV_MSGQUEUE** out, const char* name, unsigned flags);

// Closes the queue and frees the handle; the first close failure or 0. *handle is left as it
// was and must not be used again.
NV_RESULT NV_MsgQueueClose(NV_MSGQUEUE** handle);

// Waits for one message and copies it into (buf, size); *len gets its length. Results:
//   0      a data message
//   305    a control message of code 4096 arrived (*len 0); code 8192 is never delivered
//   90     the message did not fit: the buffer holds its first size bytes (*len = size); the
//          rest is lost, or with pipe bit 5 handed out by the following reads; also an
//          oversized datagram that was dropped (*len 0)
//   74     a malformed part sequence was discarded (the next message still arrives)
//   4      NV_MsgQueueWake interrupted the wait (no message taken)
//   95     the handle was opened for writing
//   other  the platform's failure
NV_RESULT NV_MsgQueueRead(NV_MSGQUEUE** handle, void* buf, size_t size, size_t* len);

// Writes one message: 0, 95 (created handle), 1403 (legacy format without the split option and
// longer than the split size), 90 (refused at a split size under 256), 110 (the reader's queue
// stayed full), or the platform's failure (the user then closes and opens again).
NV_RESULT NV_MsgQueueWrite(NV_MSGQUEUE** handle, const void* data, size_t len);
// Writes one message only when it can go at once: a data message that fits one datagram of a
// mailslot whose reader has room for it. 11 (NV_EAGAIN, nothing sent, nothing traced) when the
// reader's queue is full, when the message would need more than one part, or on a pipe; then the
// caller writes it later with NV_MsgQueueWrite (behind whatever it has queued meanwhile). Other
// results as NV_MsgQueueWrite. Never waits, so a caller may use it while it holds its own locks.
NV_RESULT NV_MsgQueueTryWrite(NV_MSGQUEUE** handle, const void* data, size_t len);

// Sends a control message of code 4096 or 8192 (22 for other codes): 38 when the handle is not
// a mailslot opened in the framed format, 95 on a created handle, else as NV_MsgQueueWrite.
NV_RESULT NV_MsgQueueControl(NV_MSGQUEUE** handle, const void* data, size_t len, int code);

// Interrupts a read that waits on a created queue (it returns 4), or makes the next read that
// has to wait return 4 at once. Several wakes before a read count as one. 0, 38 on an opened
// queue, or the platform's failure.
NV_RESULT NV_MsgQueueWake(NV_MSGQUEUE** handle);

// ---- Framing operations of mailslot queues ------------------------------------------------
// Framed-protocol callbacks (gwp.h); `ctx` is the context of an NV_MSGQUEUE, `arg` an
// NV_MSGQUEUE_CALL or null. The checkers return 0 with the frame (all records of one message),
// 11 with info->needed when a part is still missing, or 74 for a malformed record sequence.
NV_RESULT NV_MsgQueueCheckFramed(GWP_CONTEXT* ctx, void* arg, GWP_FRAMEINFO* info, const uint8_t* data,
                                 size_t len);
NV_RESULT NV_MsgQueueCheckLegacy(GWP_CONTEXT* ctx, void* arg, GWP_FRAMEINFO* info, const uint8_t* data,
                                 size_t len);
NV_RESULT NV_MsgQueueJoinFramed(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER* userFields,
                                size_t* msgLen, const GWP_FRAMEINFO* info, const uint8_t* frame);
NV_RESULT NV_MsgQueueJoinLegacy(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER* userFields,
                                size_t* msgLen, const GWP_FRAMEINFO* info, const uint8_t* frame);
NV_RESULT NV_MsgQueueBuildFramed(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const uint8_t* msg, size_t len);
NV_RESULT NV_MsgQueueBuildLegacy(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const uint8_t* msg, size_t len);
