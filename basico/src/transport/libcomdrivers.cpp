// libcomdrivers.cpp - the communication-driver channels: registration, the lists, the send
// thread, the queue and file receive threads, the frame files, the transport notice, the
// reported file delete and the date helper of the host link.
#include "libcomdrivers.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "audit.h"
#include "aux_routines.h"
#include "base_directory.h"
#include "ipc_cipher.h"
#include "nv_sync.h"
#include "nv_crypto.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_string.h"
#include "nv_time.h"
#include "trace_routing.h"

namespace {

// Moves frames between a module and a communication driver over message queues and a directory of
// files, with a send and a receive channel for each registered network and side. A send goes
// straight to the queue when nothing is ahead of it, otherwise into the channel's ring, which
// SendThread empties to queue or file; the receive threads fill the partner channel's ring for
// CommDriverReceive. A channel's lock guards its ring, counters and stop flag, and g_registry
// guards the tables. A network must be registered before it can send or receive.
constexpr char kContext[] = "libcomdrivers";

// ----- process-wide state --------------------------------------------------------------------

NV_MUTEX_OBJ g_registry;                 // guards the tables and their count
// The two tables run in parallel: the channels at one index are partners. That index is what
// registration returns, and it stays valid until ResetCommDriversForTest, since no other code
// removes entries.
CommDriverChannel** g_sendTable = nullptr;
CommDriverChannel** g_receiveTable = nullptr;
int g_count = 0;
// The network named by the latest registration call, used by CommDriverSendDefault and
// CommDriverReceiveDefault.
std::atomic<uint16_t> g_currentNetwork{0};
// Added to the real clock in CommDriverClock, so that tests can let frames expire without waiting.
std::atomic<int64_t> g_clockOffset{0};

// What is remembered of a received frame file: the number from its name and the MD5 of its last
// content.
struct DuplicateEntry {
    unsigned sequence;
    // Starts at kCommDuplicateAge and is lowered by AgeDuplicates; the entry goes when it reaches
    // 0.
    int age;
    uint8_t digest[16];
};
NV_MUTEX_OBJ g_duplicateLock;
DuplicateEntry g_duplicates[kCommDuplicateTableSize];
int g_duplicateCount = 0;
// The highest fill seen, kept for the text that NV_RemoveFile reports.
int g_duplicateMost = 0;

NV_MUTEX_OBJ g_removeLock;
// Shared by all channels, like the report time below; NV_RemoveFile uses both to thin out its
// messages.
int g_removeFailures = 0;
int64_t g_removeLastReport = 0;
// Tells "no report yet" from a last report at clock value 0.
bool g_removeReported = false;

// A frame or control code taken from a list, in a buffer that grows in kCommGrowStep steps.
struct HeldFrame {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t length = 0;
    // The clock value when the frame entered the ring, so time spent waiting in the list counts
    // towards its expiry in SendThread.
    int64_t stored = 0;
    int control = 0;   // 4096 or 8192 for a control code, else 0

    // Clears the used bytes but keeps the block, so the next frame of similar size needs no
    // allocation.
    void Wipe()
    {
        if (data && length) NV_MemWipe(data, length);
        length = 0;
        control = 0;
    }
    void Release()
    {
        if (data) NV_MemFree(data);  // wiped on release
        data = nullptr;
        capacity = length = 0;
    }
};

// Waits on stopCond instead of sleeping, so StopCommChannel ends the pause early. The stop flag is
// tested under the lock because a broadcast sent before the wait began would be lost. An early
// wake merely shortens the pause.
void Pause(CommDriverChannel* c, int ms)
{
    MutexHold hold(&c->lock);
    if (!c->stop) NV_CondObjWait(&c->stopCond, &c->lock, ms);
}

bool Stopped(CommDriverChannel* c)
{
    MutexHold hold(&c->lock);
    return c->stop != 0;
}

// ----- the lists -----------------------------------------------------------------------------

// StoreFrame under the channel's lock; *wake tells whether a reader waits for the frame.
NV_RESULT StoreFrameLocked(CommDriverChannel* c, const void* data, size_t length, int control, int waitMs,
                           bool* wake)
{
    if (c->stop) return NV_EINTR;
    // Control codes are counted, not put in the ring, so they need no room and a full list does
    // not hold them up.
    if (control) {
        if (control == kCommControlRequest) ++c->pending4096;
        else ++c->pending8192;
        *wake = c->dataWaiters > 0;
        return NV_OK;
    }
    // A frame longer than the whole ring could wait without end, as no amount of reading would
    // make room for it.
    if (length == 0 || length > kCommRingSize) {
        ++c->stats.refused;
        return NV_EMSGSIZE;
    }
    NV_TIMEOUT timeout;
    // Set up once before the loop, so repeated wakes share one waiting time instead of starting it
    // afresh.
    NV_TimeoutInit(&timeout, waitMs);
    for (;;) {
        if (c->stop) {
            ++c->stats.refused;
            std::fprintf(stderr, "\n%s %s\n", NV_ErrorName(NV_ENOSPC), NV_ErrorName(NV_EINTR));
            return NV_EINTR;
        }
        // Both limits must hold: a free entry and enough free bytes. Many short frames use up the
        // entries first, a few long ones the bytes.
        if (c->count < kCommMaxFrames && c->freeBytes >= length) break;
        // Tells TakeFrame whether a broadcast for room is worth sending.
        ++c->roomWaiters;
        const NV_RESULT w = NV_CondObjTimedWait(&c->roomCond, &c->lock, &timeout);
        --c->roomWaiters;
        // A wait that ends with an error just as room appears still counts as success: the loop
        // turns once more and stores the frame.
        if (w != NV_OK && !(c->count < kCommMaxFrames && c->freeBytes >= length)) {
            ++c->stats.refused;
            std::fprintf(stderr, "\n%s %s\n", NV_ErrorName(NV_ENOSPC), NV_ErrorName(w));
            return w;
        }
    }
    const uint32_t position = c->writePos;
    // The frame may wrap round the end of the ring. In a ring of 100 bytes, say, 25 bytes at
    // position 90 are split into 10 at 90-99 and 15 at 0-14, and writePos becomes 15.
    const uint32_t first = uint32_t(length) < kCommRingSize - position ? uint32_t(length) : kCommRingSize - position;
    std::memcpy(c->ring + position, data, first);
    if (length > first) std::memcpy(c->ring, static_cast<const uint8_t*>(data) + first, length - first);
    c->writePos = uint32_t((position + length) % kCommRingSize);
    c->freeBytes -= uint32_t(length);
    // The entries form a ring of their own: next is the oldest, so the first free one lies count
    // places behind it, modulo the table size.
    CommDriverEntry& e = c->entries[(c->next + c->count) % kCommMaxFrames];
    e.position = position;
    e.length = uint32_t(length);
    e.stored = CommDriverClock();
    ++c->count;
    ++c->stats.stored;
    *wake = c->dataWaiters > 0;
    return NV_OK;
}

// Stores a frame (control 0) or counts a control code. Waits up to waitMs (negative: without
// end) for room. 0, 110 (no room in time), 4 (stopped), 90 (empty or longer than the ring).
// A waiting reader is woken after the lock is released, so that it does not wake only to wait
// for the lock.
NV_RESULT StoreFrame(CommDriverChannel* c, const void* data, size_t length, int control, int waitMs)
{
    bool wake = false;
    NV_RESULT rc;
    {
        MutexHold hold(&c->lock);
        rc = StoreFrameLocked(c, data, length, control, waitMs, &wake);
    }
    // One signal is enough, since one frame or code can serve only one reader.
    if (wake) NV_CondObjSignal(&c->dataCond);
    return rc;
}

// Takes the oldest frame into held (growing its buffer) or, without held, into (direct, size).
// The send thread forwards control codes: a pending 8192, then a pending 4096, each as 305.
// Results: 0, 305, 2 (nothing within waitMs), 4 (stopped), 90 (did not fit the direct buffer:
// dropped), 12 (no memory: the frame stays).
NV_RESULT TakeFrame(CommDriverChannel* c, bool forwardControl, int waitMs, HeldFrame* held, void* direct,
                    size_t size, size_t* length)
{
    MutexHold hold(&c->lock);
    NV_TIMEOUT timeout;
    NV_TimeoutInit(&timeout, waitMs);
    for (;;) {
        // A stop wins over frames still in the list: they are not handed out any more.
        if (c->stop) return NV_EINTR;
        // Codes overtake the frames in the list, and a waiting answer goes before a request.
        if (forwardControl && (c->pending8192 || c->pending4096)) {
            int code;
            if (c->pending8192) {
                --c->pending8192;
                code = kCommControlAnswer;
            } else {
                --c->pending4096;
                code = kCommControlRequest;
            }
            held->length = 0;
            held->control = code;
            // Set under the same lock that took the code, so WriteFrameNow finds no gap in which
            // to pass a newer frame ahead of it.
            c->senderBusy = true;
            return NV_NEGREQUEST;
        }
        if (c->count > 0) break;
        // StoreFrame signals dataCond only while this is above zero.
        ++c->dataWaiters;
        const NV_RESULT w = NV_CondObjTimedWait(&c->dataCond, &c->lock, &timeout);
        --c->dataWaiters;
        // The wait's failure counts only if there is still nothing to take. A time-out is reported
        // as NV_ENOENT, a stop as NV_EINTR.
        if (w != NV_OK && c->count == 0 && !(forwardControl && (c->pending8192 || c->pending4096)))
            return c->stop ? NV_EINTR : (w == NV_ETIMEDOUT ? NV_ENOENT : w);
    }
    CommDriverEntry& e = c->entries[c->next];
    uint8_t* out = nullptr;
    NV_RESULT rc = NV_OK;
    if (held) {
        if (held->capacity < e.length) {
            // Rounds up to whole steps. With a step of 1024, for example, 1500 bytes give (1500 +
            // 1023) / 1024 = 2 steps, so 2048 bytes, while exactly 1024 stay 1024.
            const size_t want = (size_t(e.length) + kCommGrowStep - 1) / kCommGrowStep * kCommGrowStep;
            // A new block rather than a resize: the old one is wiped on release.
            void* grown = NV_MemMalloc(want);
            // Returns before the ring or the old block is touched, so a later call can take the
            // same frame.
            if (!grown) return NV_ENOMEM;
            if (held->data) NV_MemFree(held->data);
            held->data = static_cast<uint8_t*>(grown);
            held->capacity = want;
        }
        out = held->data;
        held->length = e.length;
        held->stored = e.stored;
        held->control = 0;
        c->senderBusy = true;
    } else if (e.length <= size) {
        out = static_cast<uint8_t*>(direct);
    } else {
        // out stays null, yet the steps below still remove the frame; left in place, it would
        // block the frames behind it.
        rc = NV_EMSGSIZE;
    }
    const uint32_t first = e.length < kCommRingSize - e.position ? e.length : kCommRingSize - e.position;
    if (out) {
        std::memcpy(out, c->ring + e.position, first);
        if (e.length > first) std::memcpy(out + first, c->ring, e.length - first);
    }
    // Once copied, the bytes are cleared in the ring; they would otherwise stay there until later
    // frames happened to overwrite them.
    NV_MemWipe(c->ring + e.position, first);
    if (e.length > first) NV_MemWipe(c->ring, e.length - first);
    // A dropped frame gives length 0, which with the result 90 tells the caller that nothing was
    // copied.
    if (length) *length = out ? e.length : 0;
    c->freeBytes += e.length;
    c->next = (c->next + 1) % kCommMaxFrames;
    --c->count;
    ++c->stats.taken;
    // A broadcast rather than a signal: the waiting writers need different amounts of room, and a
    // single one woken might still not fit while another would.
    if (c->roomWaiters) NV_CondObjBroadcast(&c->roomCond);
    return rc;
}

// Writes a frame to the driver's queue at once, on the caller's thread, when the send thread
// holds nothing, nothing waits in the list (so frames keep their order), the queue is open with
// its opening control code sent, and the driver's queue has room: one try that never waits.
// True when written; false leaves the frame to the list and the send thread.
bool WriteFrameNow(CommDriverChannel* c, const void* data, size_t length)
{
    // Held across the write, so that neither another sender nor SendThread can put something in
    // front of this frame.
    MutexHold hold(&c->lock);
    // The send thread touches the queue handle only while it holds a frame (senderBusy).
    if (c->stop || !c->sendSide || !c->queueDriver || c->senderBusy || c->count || c->pending4096 ||
        c->pending8192 || !c->queue || c->reopen)
        return false;
    // The same limits as in StoreFrameLocked, which then refuses and counts the frame.
    if (length == 0 || length > kCommRingSize) return false;
    // Any refusal (a full queue, or a failure the send thread will meet, report and mend by
    // reopening) leaves the frame to the list.
    if (NV_MsgQueueTryWrite(&c->queue, data, length) != NV_OK) return false;
    // The frame skips the ring, yet it is counted in all three places so that the figures match
    // those of a frame that went through the list.
    ++c->stats.stored;
    ++c->stats.taken;
    ++c->stats.delivered;
    return true;
}

// ----- frame files ---------------------------------------------------------------------------

void FormatPath(char* out, size_t size, const char* dir, const char* prefix, const char* tail)
{
    NV_StrFormat(out, size, "%s/%s%s", dir, prefix, tail);
}

// Writes the frame under a temporary name and renames it when complete. It runs on the channel's
// send thread, so sequence and tmpCounter are used without the lock.
NV_RESULT WriteFrameFile(CommDriverChannel* c, const uint8_t* data, size_t length)
{
    char finalName[kCommDirMax + 32];
    char tail[24];
    // Four digits are part of the format: FirstFrameFile looks for exactly four characters after
    // the prefix, and the receive thread reads the number from them.
    NV_StrFormat(tail, sizeof tail, "%04u", c->sequence);
    FormatPath(finalName, sizeof finalName, c->directory, c->prefix, tail);

    char tmpName[kCommDirMax + 32];
    NV_FILE* f = nullptr;
    // The second try uses a new number, in case the first temporary name cannot be created.
    for (int attempt = 0; attempt < 2 && !f; ++attempt) {
        // "tmp." plus a number is at least five characters, so it does not match the reader's
        // four-character pattern and an unfinished file is not picked up.
        NV_StrFormat(tail, sizeof tail, "tmp.%u", c->tmpCounter);
        FormatPath(tmpName, sizeof tmpName, c->directory, c->prefix, tail);
        // A file left over under this name would make the NV_FILE_CREATE_NEW open fail.
        if (NV_PathExists(tmpName)) NV_RemoveFile(tmpName, 0);
        NV_FILE_ATTR* attr = nullptr;
        if (NV_FileAttrCreate(&attr) == NV_OK) NV_FileAttrSetHint(&attr, NV_FileHintSequential());
        if (NV_FileOpen(&f, tmpName, NV_FILE_WRITE | NV_FILE_CREATE_NEW, &attr) != NV_OK) {
            f = nullptr;
            ++c->tmpCounter;
        }
        NV_FileAttrDestroy(&attr);
    }
    if (!f) return kCommFileWriteFailed;

    size_t done = 0;
    // A short write is continued from done after a pause. n is preset to 0, so a call that writes
    // nothing adds nothing, and the loop goes by the byte count, not by the call's result.
    for (int attempt = 0; attempt < kCommFileWriteAttempts && done < length; ++attempt) {
        if (attempt) NV_Sleep(kCommFileRetryMs);
        size_t n = 0;
        NV_FileWrite(&f, &n, data + done, length - done);
        done += n;
    }
    // The close counts as part of the write, because buffered data may fail to reach the file only
    // then.
    const NV_RESULT closed = NV_FileClose(&f);
    if (done < length || closed != NV_OK) {
        NV_RemoveFile(tmpName, 0);
        return kCommFileWriteFailed;
    }
    // The rename replaces the final name in one step: a reader sees the old file or the new one.
    if (NV_PathRenameReplace(tmpName, finalName) != NV_OK) {
        NV_RemoveFile(tmpName, 0);
        return kCommFileWriteFailed;
    }
    // Advanced only after the rename, so a frame that SendThread tries again keeps its number and
    // leaves no gap. After the highest number it returns to 0.
    c->sequence = (c->sequence + 1) % kCommFileSequenceCount;
    return NV_OK;
}

// A frame file of the channel's prefix in its directory; false when there is none. With lowest,
// the first in the order of the names (so of the sequence numbers, as the writer numbers them):
// the listing order of a directory is the file system's own, not the order the frames were
// written in. Without it, the first one listed.
bool FirstFrameFile(CommDriverChannel* c, char* name, size_t size, bool lowest)
{
    NV_DIR_ITERATOR* it = nullptr;
    if (NV_PathDirOpen(&it, c->directory) != NV_OK) return false;
    char pattern[kCommPrefixMax + 8];
    NV_StrFormat(pattern, sizeof pattern, "%s????", c->prefix);
    bool found = false;
    if (NV_PathDirSetFilter(&it, NV_DIR_FILTER_WILDCARD, pattern) == NV_OK) {
        while (NV_PathDirRead(&it) == NV_OK) {
            // Only regular files: a directory or socket of that name is not a frame.
            NV_FILE_STAT st;
            if (NV_PathDirStat(&it, &st, NV_STAT_TYPE) != NV_OK || st.type != NV_STAT_TYPE_FILE) continue;
            // Comparing as text gives numeric order here because the numbers have a fixed width:
            // "0009" sorts before "0010".
            if (found && std::strcmp(it->entryName, name) >= 0) continue;
            NV_StrCopy(name, size, it->entryName);
            found = true;
            if (!lowest) break;
        }
    }
    NV_PathDirClose(&it);
    return found;
}

// Empties the directory of the channel's frames. The guard bounds the loop by the count of
// sequence numbers, in case another process keeps adding files, and a failed delete ends it
// because the same name would be found again.
void DeleteWaitingFiles(CommDriverChannel* c)
{
    char name[NV_STAT_NAME_SIZE];
    char path[kCommDirMax + NV_STAT_NAME_SIZE + 2];
    for (int guard = 0; guard < int(kCommFileSequenceCount) && FirstFrameFile(c, name, sizeof name, false);
         ++guard) {
        NV_StrFormat(path, sizeof path, "%s/%s", c->directory, name);
        if (NV_RemoveFile(path, 1) != NV_OK) break;
    }
}

// Duplicate table: true when the sequence number is known with the same digest (the frame is
// dropped); otherwise the entry is stored or renewed.
bool IsDuplicateFrame(unsigned sequence, const uint8_t* data, size_t length)
{
    uint8_t digest[16];
    NV_MD5 md5;
    NV_Md5Init(&md5);
    NV_Md5Update(&md5, data, length);
    NV_Md5Final(digest, &md5);
    MutexHold hold(&g_duplicateLock);
    for (int i = 0; i < g_duplicateCount; ++i) {
        DuplicateEntry& e = g_duplicates[i];
        if (e.sequence != sequence) continue;
        const bool same = std::memcmp(e.digest, digest, sizeof digest) == 0;
        // Renewed for a repeat as well as for new content, so a number that keeps arriving stays
        // known.
        e.age = kCommDuplicateAge;
        // The same number with other content is a new frame, as happens once the numbers have
        // wrapped; its digest replaces the old one.
        if (!same) std::memcpy(e.digest, digest, sizeof digest);
        return same;
    }
    // A full table first gives up the entries that the next AgeDuplicates would drop anyway. If
    // there are none, the frame is accepted without being remembered.
    if (g_duplicateCount == kCommDuplicateTableSize) {
        int kept = 0;
        for (int i = 0; i < g_duplicateCount; ++i)
            if (g_duplicates[i].age > 1) g_duplicates[kept++] = g_duplicates[i];
        g_duplicateCount = kept;
        if (g_duplicateCount == kCommDuplicateTableSize) return false;
    }
    DuplicateEntry& e = g_duplicates[g_duplicateCount++];
    e.sequence = sequence;
    e.age = kCommDuplicateAge;
    std::memcpy(e.digest, digest, sizeof digest);
    if (g_duplicateCount > g_duplicateMost) g_duplicateMost = g_duplicateCount;
    return false;
}

// Compacts the table in place; kept is never ahead of i, so no entry is overwritten before it is
// read. An entry of age 3 survives two calls (3 to 2, 2 to 1) and goes with the third.
void AgeDuplicates()
{
    MutexHold hold(&g_duplicateLock);
    int kept = 0;
    for (int i = 0; i < g_duplicateCount; ++i)
        if (--g_duplicates[i].age > 0) g_duplicates[kept++] = g_duplicates[i];
    g_duplicateCount = kept;
}

// ----- threads -------------------------------------------------------------------------------

void CloseSendQueue(CommDriverChannel* c)
{
    NV_MSGQUEUE* q = c->queue;
    c->queue = nullptr;
    c->reopen = 1;
    if (q) NV_MsgQueueClose(&q);
}

// Handles one item at a time. After a failure the item stays in hand (holding) and is tried again
// after a pause, so newer frames do not overtake it. The queue is tried first, the files when it
// cannot be opened.
int32_t SendThread(void* argument)
{
    CommDriverChannel* c = static_cast<CommDriverChannel*>(argument);
    HeldFrame held;
    bool holding = false;
    int pause = 0;
    for (;;) {
        // The pause sits at the top so that the failure paths share it and the stop test comes
        // right after it.
        if (pause) Pause(c, pause);
        pause = 0;
        if (Stopped(c)) break;
        if (!holding) {
            // A negative time waits without end; a stop wakes it.
            const NV_RESULT rc = TakeFrame(c, true, -1, &held, nullptr, 0, nullptr);
            if (rc == NV_OK || rc == NV_NEGREQUEST) {
                holding = true;
            } else {
                // A stop also comes this way: Pause then returns at once and the test at the top
                // leaves the loop. Other failures, such as a lack of memory, are tried again.
                pause = kCommSendRetryMs;
                continue;
            }
        }
        // Tested again on each retry, so a frame is given up once the driver has been away too
        // long. Control codes carry no time and do not expire.
        if (!held.control && CommDriverClock() - held.stored > kCommFrameMaxAgeSeconds) {
            held.Wipe();
            holding = false;
            MutexHold hold(&c->lock);
            ++c->stats.expired;
            c->senderBusy = false;
            continue;
        }
        if (c->queueDriver) {
            if (c->reopen || !c->queue) {
                NV_MSGQUEUE* q = nullptr;
                if (NV_MsgQueueOpen(&q, c->queueName, c->queueFlags) == NV_OK) {
                    c->queue = q;
                    c->reopen = 0;
                    {
                        MutexHold hold(&c->lock);
                        ++c->stats.queueOpens;
                    }
                    // Counted as pending on this same channel, so it leaves after the item in hand
                    // and before the listed frames. Until then the pending count keeps
                    // WriteFrameNow from writing past it.
                    StoreFrame(c, nullptr, 0, kCommControlRequest, 0);
                } else {
                    MutexHold hold(&c->lock);
                    ++c->stats.openMisses;
                }
            }
            if (c->queue) {
                NV_RESULT rc;
                if (held.control) {
                    rc = NV_MsgQueueControl(&c->queue, nullptr, 0, held.control);
                    if (rc == NV_ENOSYS) rc = NV_OK;  // a queue format without control messages
                } else {
                    rc = NV_MsgQueueWrite(&c->queue, held.data, held.length);
                }
                if (rc == NV_OK) {
                    {
                        MutexHold hold(&c->lock);
                        if (held.control) ++c->stats.controlsSent;
                        else ++c->stats.delivered;
                        // Cleared only after the write is over; from here on callers may write to
                        // the queue themselves.
                        c->senderBusy = false;
                    }
                    held.Wipe();
                    holding = false;
                    continue;
                }
                // The handle is closed after a failed write and the item kept; the next turn opens
                // the queue again and, if that fails, can fall back to a file.
                CloseSendQueue(c);
                pause = kCommSendRetryMs;
                continue;
            }
        }
        // Reached without a queue driver, or when the driver's queue could not be opened just now.
        if (c->fileDriver) {
            if (held.control) {  // control codes belong to the queues; files have none
                held.Wipe();
                holding = false;
                MutexHold hold(&c->lock);
                c->senderBusy = false;
                continue;
            }
            if (WriteFrameFile(c, held.data, held.length) == NV_OK) {
                {
                    MutexHold hold(&c->lock);
                    ++c->stats.delivered;
                    c->senderBusy = false;
                }
                held.Wipe();
                holding = false;
                continue;
            }
        }
        // Neither transport took the item. It stays in hand for the next turn, where its age is
        // tested again.
        pause = kCommSendRetryMs;
    }
    // An item still in hand at a stop is not sent; its buffer is wiped and freed here.
    held.Release();
    if (c->queue) CloseSendQueue(c);
    return 0;
}

// Closes the receive queue (the pointer is cleared under the lock first, so that a stop never
// wakes a closed handle).
void DropReceiveQueue(CommDriverChannel* c)
{
    NV_MSGQUEUE* q;
    {
        MutexHold hold(&c->lock);
        q = c->queue;
        c->queue = nullptr;
    }
    if (q) NV_MsgQueueClose(&q);
}

// What creating the receive channel's driver queue came to.
enum class QueueCreate { kCreated, kFailed, kStopped };

// Creates the driver queue of a receive channel (a channel that is stopping keeps none).
QueueCreate CreateReceiveQueue(CommDriverChannel* c)
{
    NV_MSGQUEUE* q = nullptr;
    if (NV_MsgQueueCreate(&q, c->queueName, c->queueFlags) != NV_OK) return QueueCreate::kFailed;
    bool stop;
    {
        MutexHold hold(&c->lock);
        // Decided under the lock that also stores the handle. Either StopCommChannel finds the
        // handle and wakes its reader, or the stop is seen here and the new queue is closed again.
        stop = c->stop != 0;
        if (!stop) {
            c->queue = q;
            ++c->stats.queueOpens;
        }
    }
    if (!stop) return QueueCreate::kCreated;
    NV_MsgQueueClose(&q);
    return QueueCreate::kStopped;
}

// Reads the driver queue into the channel's list and creates the queue whenever there is none.
// After a frame it reads on at once; after anything else it pauses first, so a failing queue does
// not keep the thread spinning.
int32_t QueueReceiveThread(void* argument)
{
    CommDriverChannel* c = static_cast<CommDriverChannel*>(argument);
    uint8_t* buffer = static_cast<uint8_t*>(NV_MemMalloc(kCommReceiveBufferSize));
    // A queue created at registration is read at once.
    bool delivered = c->queue != nullptr;
    while (buffer) {
        if (!delivered) Pause(c, kCommReceivePauseMs);
        delivered = false;
        if (Stopped(c)) break;
        if (!c->queue) {
            const QueueCreate created = CreateReceiveQueue(c);
            if (created == QueueCreate::kFailed) continue;
            if (created == QueueCreate::kStopped) break;
        }
        size_t length = 0;
        const NV_RESULT rc = NV_MsgQueueRead(&c->queue, buffer, kCommReceiveBufferSize, &length);
        if (rc == NV_OK) {
            AvisaModo(c, kCommTransportQueue);
            // Waits for room without limit, so while the application does not read, messages back
            // up in the driver queue instead of being dropped. A stop ends the wait. An empty
            // message is not stored.
            if (length) StoreFrame(c, buffer, length, 0, -1);
            NV_MemWipe(buffer, length);
            delivered = true;
        } else if (rc == NV_NEGREQUEST) {
            // A control message is answered through the partner, as this channel only reads; the
            // partner's SendThread sends the code.
            if (c->partner) StoreFrame(c->partner, nullptr, 0, kCommControlAnswer, 0);
        } else if (rc == NV_EINTR) {
            // a stop (checked at the top), or a stray wake
        } else if (rc == NV_EBADMSG || rc == NV_EMSGSIZE) {
            // The driver wrote something unusable; the queue itself still works.
            NV_MemWipe(buffer, kCommReceiveBufferSize);
            {
                MutexHold hold(&c->lock);
                ++c->stats.skipped;
            }
            LogText text;
            WriteFrontEndFormatted(kContext, "ThreadTrataFilaRxMsgQueue", __FILE__, __LINE__,
                                   FormatLogText(text, "Erro %d leitura %s", int(rc), c->queueName));
        } else {
            // After any other failure the handle is given up, and the next turn creates a new
            // queue after the pause.
            DropReceiveQueue(c);
        }
    }
    DropReceiveQueue(c);
    if (buffer) NV_MemFree(buffer);
    return 0;
}

// Takes one file per turn, the lowest name first: read it whole, delete it, then store its content
// unless it is a repeat. It looks again at once after a stored frame, otherwise after a pause.
int32_t ThreadTrataFilaRxArquivo(void* argument)
{
    static const char kFunction[] = "ThreadTrataFilaRxArquivo";
    CommDriverChannel* c = static_cast<CommDriverChannel*>(argument);
    uint8_t* buffer = static_cast<uint8_t*>(NV_MemMalloc(kCommReceiveBufferSize));
    bool delivered = false;
    bool wasEmpty = true;
    char lastFailed[NV_STAT_NAME_SIZE] = {};
    int openFailures = 0;
    const size_t prefixLength = std::strlen(c->prefix);
    while (buffer) {
        if (!delivered) Pause(c, kCommReceivePauseMs);
        delivered = false;
        if (Stopped(c)) break;
        char name[NV_STAT_NAME_SIZE];
        if (!FirstFrameFile(c, name, sizeof name, true)) {
            wasEmpty = true;
            continue;
        }
        // Ages the table once per burst, when files appear after the directory was empty, not once
        // per file. The module side keeps no duplicate table.
        if (wasEmpty && !(c->flags & kCommFlagModuleSide)) AgeDuplicates();
        wasEmpty = false;
        // The name matched the prefix plus four characters, so the number starts right behind the
        // prefix.
        const unsigned sequence = unsigned(AtoiN(name + prefixLength, 4));
        AvisaModo(c, kCommTransportFile);

        char path[kCommDirMax + NV_STAT_NAME_SIZE + 2];
        NV_StrFormat(path, sizeof path, "%s/%s", c->directory, name);
        int64_t size = 0;
        if (NV_PathGetSize(path, &size) != NV_OK) continue;  // gone meanwhile
        size_t got = 0;
        bool unreadable = false;
        // A file over the limit is not opened; with got still 0 it goes on to be deleted and
        // reported below.
        if (size <= kCommMaxFileSize) {
            NV_FILE* f = nullptr;
            NV_FILE_ATTR* attr = nullptr;
            if (NV_FileAttrCreate(&attr) == NV_OK) NV_FileAttrSetHint(&attr, NV_FileHintSequential());
            const NV_RESULT opened = NV_FileOpen(&f, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, &attr);
            NV_FileAttrDestroy(&attr);
            if (opened != NV_OK) {
                // Left for the next pass; a file that never opens would hold up every frame
                // behind it, so after as many passes as read attempts it counts as unreadable.
                if (std::strcmp(lastFailed, name) == 0) {
                    ++openFailures;
                } else {
                    // A different name starts a new count, so failures add up only while the same
                    // file is first in line.
                    NV_StrCopy(lastFailed, sizeof lastFailed, name);
                    openFailures = 1;
                }
                if (openFailures < kCommFileReadAttempts) continue;
                unreadable = true;
            } else {
                // Continues a short read after a pause, which gives a file that is not fully
                // readable yet some time. If bytes are still missing afterwards, it is reported as
                // a read error.
                for (int attempt = 0; attempt < kCommFileReadAttempts && got < size_t(size); ++attempt) {
                    if (attempt) NV_Sleep(kCommFileRetryMs);
                    size_t n = 0;
                    NV_FileRead(&f, &n, buffer + got, size_t(size) - got);
                    got += n;
                }
                NV_FileClose(&f);
            }
        }
        lastFailed[0] = '\0';
        openFailures = 0;
        // Deleted before the frame is stored, so the next pass does not deliver it again. If the
        // delete fails, the driver side still recognises the repeat by number and digest.
        NV_RemoveFile(path, 1);
        if (!unreadable && size <= kCommMaxFileSize && got == size_t(size)) {
            const bool duplicate =
                !(c->flags & kCommFlagModuleSide) && got && IsDuplicateFrame(sequence, buffer, got);
            // An empty file ends here: it is deleted and neither stored nor reported.
            if (!duplicate && got) {
                StoreFrame(c, buffer, got, 0, -1);
                delivered = true;
            }
            NV_MemWipe(buffer, got);
        } else {
            NV_MemWipe(buffer, got);
            LogText text;
            WriteFrontEndMessage(kContext, kFunction, __FILE__, __LINE__, path);
            WriteFrontEndFormatted(kContext, kFunction, __FILE__, __LINE__,
                                   FormatLogText(text, "Erro Leitura (%d/%d)", int(size), int(got)));
        }
    }
    if (buffer) NV_MemFree(buffer);
    return 0;
}

// ----- registration --------------------------------------------------------------------------

void DestroyChannel(CommDriverChannel* c)
{
    if (!c) return;
    // A receive queue created at registration whose thread never ran.
    if (c->queue) NV_MsgQueueClose(&c->queue);
    if (c->ring) NV_MemFree(c->ring);
    NV_CondObjCleanup(&c->dataCond);
    NV_CondObjCleanup(&c->roomCond);
    NV_CondObjCleanup(&c->stopCond);
    NV_MutexObjCleanup(&c->lock);
    NV_MemFree(c);
}

// Builds one direction of a pair without starting anything; null when memory or a lock object
// fails. Both sides meet on the same names: "TX" is written by the module and read by the driver,
// "RX" is written by the driver and read by the module.
CommDriverChannel* NewChannel(uint16_t network, unsigned flags, int legacyOption, bool sendSide)
{
    auto* c = static_cast<CommDriverChannel*>(NV_MemMallocZero(sizeof(CommDriverChannel)));
    if (!c) return nullptr;
    c->ring = static_cast<uint8_t*>(NV_MemMallocZero(kCommRingSize));
    if (!c->ring || NV_MutexObjInit(&c->lock, 0) != NV_OK || NV_CondObjInit(&c->dataCond, 0) != NV_OK ||
        NV_CondObjInit(&c->roomCond, 0) != NV_OK || NV_CondObjInit(&c->stopCond, 0) != NV_OK) {
        DestroyChannel(c);
        return nullptr;
    }
    c->network = network;
    c->flags = flags;
    c->sendSide = sendSide;
    c->fileDriver = !(flags & kCommFlagNoFileDriver);
    c->queueDriver = !(flags & kCommFlagNoQueueDriver);
    c->keepThreads = (flags & kCommFlagKeepThreads) != 0;
    c->freeBytes = kCommRingSize;
    // Makes SendThread open the queue when it has its first item.
    c->reopen = 1;
    c->announced = kCommTransportNone;
    // The module's send channel and the driver's receive channel use the "TX" names.
    const bool tx = sendSide == ((flags & kCommFlagModuleSide) != 0);
    if (c->fileDriver) {
        BuildCommFileDirectory(c->directory, sizeof c->directory);
        BuildCommFilePrefix(tx, network, c->prefix, sizeof c->prefix);
    }
    if (c->queueDriver) BuildCommQueueName(tx, network, c->queueName, sizeof c->queueName);
    c->queueFlags = legacyOption ? kCommLegacyQueueFlags : kCommQueueFlags;
    return c;
}

// Slot 0 holds the send thread or the queue receiver, slot 1 the file receiver. Unused slots stay
// null, and StopCommChannel skips them.
bool StartThread(CommDriverChannel* c, int slot, NV_THREAD_ENTRY entry)
{
    return NV_ThreadInit(&c->threads[slot], entry, c, nullptr) == NV_OK;
}

// Index of the first pair of the network, either direction; -1 when none.
int FindAnyChannel(int network)
{
    MutexHold hold(&g_registry);
    for (int i = 0; i < g_count; ++i)
        if (g_sendTable[i]->network == uint16_t(network)) return i;
    return -1;
}

}  // namespace

// ----- public interface ------------------------------------------------------------------------

int IniciaComunicacao_interna_NAO_USAR(int network, unsigned flags, int legacyOption)
{
    static const char kFunction[] = "IniciaComunicacao_interna_NAO_USAR";
    const int cem = CemInit();
    // The failure is recorded but registration goes on; the payload functions blank their buffers
    // until a later CemInit succeeds.
    if (cem != CEM_OK) {
        LogText text;
        FormatLogText(text, "libcomdrivers: CEM retornou %d\n", cem);
        WriteAuditText(0, text.text, kContext, kFunction, __FILE__, __LINE__);
    }
    const uint16_t net = uint16_t(network);
    // Set before the search for an existing pair, so registering a network again also makes it the
    // default one.
    g_currentNetwork = net;

    MutexHold hold(&g_registry);
    // Bit 0 of the flags tells the two sides apart. When the pair exists its index is returned,
    // and the other flags and legacyOption of this call have no effect.
    for (int i = 0; i < g_count; ++i)
        if (g_sendTable[i]->network == net && (g_sendTable[i]->flags & 1u) == (flags & 1u)) return i;

    auto** sends = static_cast<CommDriverChannel**>(NV_MemRealloc(g_sendTable, sizeof(void*) * size_t(g_count + 1)));
    if (!sends) return -1;
    // Stored at once, because the old block may be gone even if the next allocation fails. g_count
    // is still unchanged then, so the extra slot is simply unused.
    g_sendTable = sends;
    auto** receives =
        static_cast<CommDriverChannel**>(NV_MemRealloc(g_receiveTable, sizeof(void*) * size_t(g_count + 1)));
    if (!receives) return -1;
    g_receiveTable = receives;

    CommDriverChannel* send = NewChannel(net, flags, legacyOption, true);
    CommDriverChannel* receive = send ? NewChannel(net, flags, legacyOption, false) : nullptr;
    if (!receive) {
        DestroyChannel(send);
        return -1;
    }
    // Linked before the threads start, as the queue receiver uses its partner to answer control
    // messages.
    send->partner = receive;
    receive->partner = send;

    if (send->fileDriver) NV_PathMkdir(send->directory, 1);
    // Files left by an earlier run are removed on the driver side before its receive thread can
    // deliver them.
    if (!(flags & kCommFlagModuleSide) && receive->fileDriver) DeleteWaitingFiles(receive);

    // The receive queue exists before anything goes on the send channel: a driver that answers
    // the first frame at once (a restart with the host up) finds it. A failure here is left to the
    // receive thread, which tries again every 100 ms.
    if (receive->queueDriver) CreateReceiveQueue(receive);
    bool started = StartThread(send, 0, SendThread);
    if (started && receive->queueDriver) started = StartThread(receive, 0, QueueReceiveThread);
    if (started && receive->fileDriver) started = StartThread(receive, 1, ThreadTrataFilaRxArquivo);
    if (!started) {
        // Both channels are stopped before either is destroyed, since a receive thread may still
        // use its partner. Threads that were not started have null slots and are not joined.
        StopCommChannel(send);
        StopCommChannel(receive);
        DestroyChannel(send);
        DestroyChannel(receive);
        return -1;
    }
    // Entered last, so other threads can find only a complete pair with running threads.
    g_sendTable[g_count] = send;
    g_receiveTable[g_count] = receive;
    return g_count++;
}

int FindCommChannel(int network, unsigned direction)
{
    MutexHold hold(&g_registry);
    for (int i = 0; i < g_count; ++i)
        if (g_sendTable[i]->network == uint16_t(network) && (g_sendTable[i]->flags & 1u) == (direction & 1u)) return i;
    return -1;
}

int StartHostCommunicationQueue(int network)
{
    return StartHostCommunication(network, kCommFlagModuleSide);
}

uint16_t CommDriverCurrentNetwork()
{
    return g_currentNetwork;
}

// Gives null for the -1 of a failed search, so callers can pass a finder's result straight in. The
// channel outlives the lock because only ResetCommDriversForTest destroys registered ones.
CommDriverChannel* CommDriverSendChannel(int index)
{
    MutexHold hold(&g_registry);
    return index >= 0 && index < g_count ? g_sendTable[index] : nullptr;
}

CommDriverChannel* CommDriverReceiveChannel(int index)
{
    MutexHold hold(&g_registry);
    return index >= 0 && index < g_count ? g_receiveTable[index] : nullptr;
}

// Returns the length when the frame was written or listed, 0 when it was refused and -1 for an
// unknown network. A listed frame can still expire, so the length does not prove delivery.
int CommDriverSend(int network, const void* frame, size_t length)
{
    CommDriverChannel* c = CommDriverSendChannel(FindAnyChannel(network));
    if (!c) return -1;
    if (!frame || length > 0x7FFFFFFF) return 0;
    if (WriteFrameNow(c, frame, length)) return int(length);
    return StoreFrame(c, frame, length, 0, kCommSendWaitMs) == NV_OK ? int(length) : 0;
}

int CommDriverSendNow(int network, const void* frame, size_t length)
{
    CommDriverChannel* c = CommDriverSendChannel(FindAnyChannel(network));
    if (!c) return -1;
    if (!frame || length > 0x7FFFFFFF) return 0;
    if (WriteFrameNow(c, frame, length)) return int(length);
    // With no time to wait, a full list refuses the frame at once, so the caller is not held up.
    return StoreFrame(c, frame, length, 0, 0) == NV_OK ? int(length) : 0;
}

int CommDriverReceiveEx(int network, void* buffer, size_t size, int timeoutMs, NV_RESULT* result)
{
    CommDriverChannel* c = CommDriverReceiveChannel(FindAnyChannel(network));
    // Set beforehand, so an unknown network is reported as NV_EBADF.
    if (result) *result = NV_EBADF;
    if (!c) return -1;
    size_t length = 0;
    // A null buffer counts as size 0; a waiting frame then does not fit and is dropped with 90.
    const NV_RESULT rc = TakeFrame(c, false, timeoutMs, nullptr, buffer, buffer ? size : 0, &length);
    if (result) *result = rc;
    return rc == NV_OK ? int(length) : 0;
}

int CommDriverReceive(int network, void* buffer, size_t size, int timeoutMs)
{
    return CommDriverReceiveEx(network, buffer, size, timeoutMs, nullptr);
}

int CommDriverPoll(int network, void* buffer, size_t size)
{
    return CommDriverReceive(network, buffer, size, 1);
}

int CommDriverSendDefault(const void* frame, size_t length)
{
    // Turns the three outcomes of CommDriverSend into two: a refused frame and an unknown network
    // both give -1.
    return CommDriverSend(CommDriverCurrentNetwork(), frame, length) > 0 ? 0 : -1;
}

int CommDriverReceiveDefault(void* buffer, size_t size)
{
    return CommDriverReceive(CommDriverCurrentNetwork(), buffer, size, 0);
}

namespace {
// Counts the listed frames only, not the one SendThread has in hand nor pending control codes.
int Pending(CommDriverChannel* c)
{
    if (!c) return 0;
    MutexHold hold(&c->lock);
    return c->count;
}
}  // namespace

int CommDriverPendingSend(int network)
{
    return Pending(CommDriverSendChannel(FindAnyChannel(network)));
}

int CommDriverPendingReceive(int network)
{
    return Pending(CommDriverReceiveChannel(FindAnyChannel(network)));
}

NV_RESULT CommDriverGetStats(int network, bool sendSide, CommDriverStats* out)
{
    const int index = FindAnyChannel(network);
    CommDriverChannel* c = sendSide ? CommDriverSendChannel(index) : CommDriverReceiveChannel(index);
    if (!c || !out) return NV_ENOENT;
    // Copied under the lock, so the counters belong to one moment.
    MutexHold hold(&c->lock);
    *out = c->stats;
    return NV_OK;
}

void StopCommChannel(CommDriverChannel* c)
{
    if (!c) return;
    {
        MutexHold hold(&c->lock);
        // Set under the lock before the wakes; the waiting loops test it again when they wake, so
        // none goes back to sleep.
        c->stop = 1;
        NV_CondObjBroadcast(&c->dataCond);
        NV_CondObjBroadcast(&c->roomCond);
        NV_CondObjBroadcast(&c->stopCond);
        // The receive queue is only replaced under this lock, so the handle is alive here.
        if (!c->sendSide && c->queue) NV_MsgQueueWake(&c->queue);
    }
    // Joined after the lock is released, because the threads need it to see the stop and finish.
    for (NV_THREAD& t : c->threads)
        if (t) NV_ThreadJoin(&t, nullptr);
}

// The stopped pair stays in the tables, so its index keeps its meaning; frames sent to it are
// refused.
int StopCommChannels(int network, unsigned direction)
{
    const int index = FindCommChannel(network, direction);
    if (index < 0) return -1;
    StopCommChannel(CommDriverSendChannel(index));
    StopCommChannel(CommDriverReceiveChannel(index));
    return index;
}

int StopHostCommunication(int network)
{
    return StopCommChannels(network, 1);
}

NV_RESULT BuildCommQueueName(bool tx, uint16_t network, char* buffer, size_t size)
{
    char digits[8];
    // The largest network, 65535, takes four base-36 digits, which fit the buffer with the
    // terminator.
    NV_StrFromUInt32(digits, sizeof digits, network, 36);
    const size_t n = NV_StrFormat(buffer, size, tx ? kCommQueueNameFormatTx : kCommQueueNameFormatRx, digits);
    // Two tests for a cut text: the first for a reported length beyond the buffer, the second for
    // a text that differs from the reported length.
    return n + 1 > size || std::strlen(buffer) != n ? NV_ERANGE : NV_OK;
}

NV_RESULT BuildCommFilePrefix(bool tx, uint16_t network, char* buffer, size_t size)
{
    char digits[8];
    NV_StrFromUInt32(digits, sizeof digits, network, 36);
    size_t n;
    // One base-36 digit covers networks up to 35: 7 gives "TX7-", while 36 gives "T-10". With
    // sequence number 12 the first one's file is "TX7-0012".
    if (network <= 35) n = NV_StrFormat(buffer, size, "%s%s-", tx ? "TX" : "RX", digits);
    else n = NV_StrFormat(buffer, size, "%s-%s", tx ? "T" : "R", digits);
    return n + 1 > size || std::strlen(buffer) != n ? NV_ERANGE : NV_OK;
}

NV_RESULT BuildCommFileDirectory(char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    // Only a drive letter and a colon are taken from the environment.
    char drive[4] = {};
    const bool onDrive = NV_EnvGet(drive, sizeof drive, kCommTmpDriveEnv) == NV_OK && std::strlen(drive) == 2 &&
                         ((drive[0] >= 'A' && drive[0] <= 'Z') || (drive[0] >= 'a' && drive[0] <= 'z')) &&
                         drive[1] == ':';
    const char* tmp = ResolveBasePath(kCommTmpDir);
    const size_t n =
        onDrive ? NV_StrFormat(buffer, size, "%s/Tarvo/%s", drive, tmp) : NV_StrFormat(buffer, size, "%s", tmp);
    if (n + 1 > size || std::strlen(buffer) != n) {
        // Leaves an empty text instead of a cut path, which could name some other directory.
        buffer[0] = '\0';
        return NV_ERANGE;
    }
    return NV_OK;
}

// Reports the transport when it differs from the last one announced, not for each frame. The queue
// and file threads share the field, so test and change happen under one lock; the message is
// written after it is released.
void AvisaModo(CommDriverChannel* c, int transport)
{
    if (!c) return;
    {
        MutexHold hold(&c->lock);
        if (c->announced == transport) return;
        c->announced = transport;
    }
    const char* name = transport == kCommTransportQueue ? "MsgQueue"
                       : transport == kCommTransportFile ? "Arquivo"
                                                         : "DESCONHECIDO";
    LogText text;
    WriteFrontEndFormatted(kContext, "AvisaModo", __FILE__, __LINE__,
                           FormatLogText(text, "Vevo %d Via %s", int(c->network), name));
}

NV_RESULT NV_RemoveFile(const char* path, int report)
{
    static const char kFunction[] = "NV_RemoveFile";
    const NV_RESULT rc = ForceRemoveFile(path);
    if (rc == NV_OK || !report) return rc;
    int counted;
    {
        MutexHold hold(&g_removeLock);
        ++g_removeFailures;
        const int64_t now = CommDriverClock();
        // Suppose kCommRemoveQuietAfter were 10: failures 1-9 are reported, and from the 10th on a
        // failure stays silent until kCommRemoveQuietSeconds have passed since the last report.
        if (g_removeFailures >= kCommRemoveQuietAfter && g_removeReported &&
            now - g_removeLastReport < kCommRemoveQuietSeconds)
            return rc;
        g_removeLastReport = now;
        g_removeReported = true;
        counted = g_removeFailures;
        // The report that ends a silent spell shows the count and starts it again, so the next
        // failures are reported one by one.
        if (g_removeFailures > kCommRemoveQuietAfter) g_removeFailures = 0;
    }
    int entries, most;
    {
        MutexHold hold(&g_duplicateLock);
        entries = g_duplicateCount;
        most = g_duplicateMost;
    }
    LogText text;
    if (counted > kCommRemoveQuietAfter)
        WriteFrontEndFormatted(kContext, kFunction, __FILE__, __LINE__, FormatLogText(text, "Contador: %d", counted));
    WriteFrontEndMessage(kContext, kFunction, __FILE__, __LINE__, path ? path : "");
    WriteFrontEndFormatted(kContext, kFunction, __FILE__, __LINE__,
                           FormatLogText(text, "Erro: %.99s (%d/%d)", NV_ErrorName(rc), entries, most));
    return rc;
}

namespace {
unsigned MonthLength(unsigned month, unsigned year)
{
    // Expects a month of 1 to 12. A two-digit year has no century, so 00 counts as a leap year.
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1];
}
}  // namespace

// Checks the date, moves whole four-year cycles straight into the year, then walks the rest month
// by month. out is empty after a failure, and the year wraps within 00-99.
NV_RESULT AddDaysDdmmyy(const char* ddmmyy, int days, char out[7])
{
    out[0] = '\0';
    if (!ddmmyy) return NV_EINVAL;
    // Stops at the first character that is not a digit, the terminator included, so a short text
    // is not read past its end.
    for (int i = 0; i < 6; ++i)
        if (ddmmyy[i] < '0' || ddmmyy[i] > '9') return NV_EINVAL;
    if (ddmmyy[6] != '\0') return NV_EINVAL;
    int day = (ddmmyy[0] - '0') * 10 + (ddmmyy[1] - '0');
    unsigned month = unsigned((ddmmyy[2] - '0') * 10 + (ddmmyy[3] - '0'));
    unsigned year = unsigned((ddmmyy[4] - '0') * 10 + (ddmmyy[5] - '0'));
    if (month < 1 || month > 12 || day < 1 || unsigned(day) > MonthLength(month, year)) return NV_EINVAL;
    // Every fourth year is a leap year here, so 1461 days are always exactly four years.
    constexpr int kFourYears = 4 * 365 + 1;
    // Division rounds towards zero, leaving -1460 to 1460 days: 3000 days give 2 cycles and 78
    // days. A step of four years keeps the leap pattern, so 29 February stays a valid date.
    const int cycles = days / kFourYears;
    days -= cycles * kFourYears;
    // 25 cycles are 100 years, which change nothing in two digits, so the remainder is enough and
    // keeps the product small. Adding 100 lifts a negative result: year 02 with -1 cycle gives -2,
    // then 98.
    year = unsigned(((int(year) + 4 * (cycles % 25)) % 100 + 100) % 100);
    day += days;
    // "310124" plus 1 day makes day 32, which becomes 1 February, "010224". The day > 0 test is
    // needed because a negative day would look huge as unsigned.
    while (unsigned(day) > MonthLength(month, year) && day > 0) {
        day -= int(MonthLength(month, year));
        if (++month > 12) {
            month = 1;
            year = (year + 1) % 100;
        }
    }
    // "010324" minus 1 day makes day 0; the month steps back to February, whose 29 days in year 24
    // give "290224".
    while (day < 1) {
        if (--month < 1) {
            month = 12;
            // Adding 99 modulo 100 takes one year off without going below zero: 00 becomes 99.
            year = (year + 99) % 100;
        }
        day += int(MonthLength(month, year));
    }
    NV_StrFormat(out, 7, "%02u%02u%02u", unsigned(day), month, year);
    return NV_OK;
}

// Whole seconds, used for differences: the age of frames and the time between delete reports. If
// the clock cannot be read, the offset alone is returned.
int64_t CommDriverClock()
{
    NV_CLOCK now;
    int64_t seconds = 0;
    if (NV_ClockNow(&now) == NV_OK) seconds = int64_t(now.nanoseconds / 1000000000ull);
    return seconds + g_clockOffset.load();
}

void CommDriverAdvanceClockForTest(int64_t seconds)
{
    g_clockOffset += seconds;
}

void ResetCommDriversForTest()
{
    CommDriverChannel** sends;
    CommDriverChannel** receives;
    int count;
    {
        MutexHold hold(&g_registry);
        sends = g_sendTable;
        receives = g_receiveTable;
        count = g_count;
        // The tables are detached under the lock, so later lookups find nothing while the channels
        // are taken down outside it.
        g_sendTable = g_receiveTable = nullptr;
        g_count = 0;
    }
    // All threads are stopped before the second loop destroys a channel, because a receive thread
    // may still use its partner.
    for (int i = 0; i < count; ++i) {
        StopCommChannel(sends[i]);
        StopCommChannel(receives[i]);
    }
    for (int i = 0; i < count; ++i) {
        DestroyChannel(sends[i]);
        DestroyChannel(receives[i]);
    }
    if (sends) NV_MemFree(sends);
    if (receives) NV_MemFree(receives);
    g_currentNetwork = 0;
    g_clockOffset = 0;
    {
        MutexHold hold(&g_duplicateLock);
        g_duplicateCount = g_duplicateMost = 0;
    }
    MutexHold hold(&g_removeLock);
    g_removeFailures = 0;
    g_removeLastReport = 0;
    g_removeReported = false;
}
