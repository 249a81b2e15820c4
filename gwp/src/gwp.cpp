// gwp.cpp - framed message protocol: context, signature frame, reads, writes and the handshake.
//
// Incoming bytes collect in the context's input buffer until the frame checker reports a whole
// frame; the extractor then copies the message straight into the caller's memory. Outgoing
// messages are encoded into the scratch buffer, framed into the output buffer and written out
// through the raw write. Mode '\' (the queues' mode) uses exactly that path; the tagged-field
// modes add the "u"/"m" payload and the handshake that negotiates a cipher node.
//
// The optional lock: every public operation that works on the context holds its mutex (Enter /
// Leave) and lets it go only around the raw read and raw write (CallRead / CallWrite). A reader
// holds the read busy flag, a writer the write busy flag, for the whole operation; the handshake
// that a reader or GWP_Start answers takes the write flag for its own write. The write flag never
// waits for the read flag, so the two never wait for each other in a circle.
#include "gwp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gwp_assert.h"
#include "gwp_meta.h"
#include "nv_memory.h"
#include "nv_sync.h"

// One condition variable serves both busy flags, so a woken thread must look at its own flag
// again. The counters and flags are touched only with the mutex held. A context whose lock pointer
// is null skips all of this.
struct GWP_LOCK {
    NV_MUTEX_OBJ mutex;
    NV_COND_OBJ cond;  // a busy flag was cleared
    // Threads inside the wait in TakeBusy, for either flag; when it is zero DropBusy leaves out
    // the broadcast.
    int waiters;
    // Stays 1 while CallRead has the mutex released, which is what keeps a second reader off the
    // input buffer during a blocking transport call.
    int readBusy;
    // Also taken by GWP_SendAppendV and by handshake answers, because all of them change the
    // output buffer.
    int writeBusy;
};

const uint8_t GWP_SIGNATURE[GWP_SIGNATURE_LEN] = {0xFE, 0xFF, '[', 'N', 'V', '-', 'G', 'W', 'P', '0', '1', ']'};
// The trace part and GWP_TraceKindFrame both hand out this same array, so a handler may match the
// kind by pointer.
const char GWP_TRACEMSG_FRAME_KIND[] = "GWP_TraceMessage_Frame";
const char GWP_TRACEMSG_READCB_KIND[] = "GWP_TraceMessage_ReadCallback";

namespace {

const char kUnit[] = "gwp\\src\\gwp";
const char kTraceContext[] = "GWP";
constexpr int kLevelFrame = 50;      // every frame: detail level
constexpr int kLevelReadFail = 30;   // a failed raw read
constexpr size_t kMaxLengthDigits = 30;  // the '[' must come within 30 bytes of the signature
// Bounds one wait, not the whole of it: after a timeout TakeBusy looks at the flag and starts
// another round.
constexpr int32_t kBusyWaitRoundMs = 1000;

// One value for the whole process, not per context. Relaxed access is enough because no other data
// is published through it.
std::atomic<int> g_traceUser{0};

// Tag texts of the payload and the handshake.
const char kTagUser[] = "u";
const char kTagMessage[] = "m";
const char kTagHandshake[] = "handshake";
const char kTagProto[] = "proto";
const char kTagGwp[] = "GWP";
const char kTagLegacy[] = "mimfalalegado";
const char kTagCipher[] = "msgcripto";

// Tells only that GWP_Setup has run; whether GWP_Start has succeeded is a separate test on state,
// made by GWP_Read and GWP_Write.
inline bool Valid(const GWP_CONTEXT* c)
{
    return c && c->magic == GWP_MAGIC;
}

// In these modes ReadMessage tries the signature frame before the plugged checker, and
// WriteMessage switches to tagged fields once a cipher is active.
inline bool HandshakeMode(uint8_t mode)
{
    return mode == GWP_MODE_HANDSHAKE || mode == GWP_MODE_HANDSHAKE_B || mode == GWP_MODE_HANDSHAKE_D;
}

inline bool KnownMode(int mode)
{
    return mode == GWP_MODE_RAW || mode == GWP_MODE_FRAMED || mode == GWP_MODE_META || HandshakeMode(uint8_t(mode));
}

// Empty slots answer 22 with nothing done.
NV_RESULT NoRead(GWP_CONTEXT*, void*, size_t* count, void*, size_t)
{
    if (count) *count = 0;
    return NV_EINVAL;
}
NV_RESULT NoWrite(GWP_CONTEXT*, void*, size_t* count, const void*, size_t)
{
    if (count) *count = 0;
    return NV_EINVAL;
}
NV_RESULT NoCheck(GWP_CONTEXT*, void*, GWP_FRAMEINFO*, const uint8_t*, size_t)
{
    return NV_EINVAL;
}
NV_RESULT NoBuild(GWP_CONTEXT*, void*, GWP_BUFFER*, const uint8_t*, size_t)
{
    return NV_EINVAL;
}

// The node must already be unlinked. Its next pointer is cleared before the release call, since
// release may free the node and nothing may touch it afterwards.
void DropNode(GWP_CIPHERNODE* node)
{
    node->next = nullptr;
    if (node->release) node->release(node);
}

// ---- the optional lock ----------------------------------------------------------------------

void Enter(GWP_CONTEXT* c)
{
    if (c->lock) NV_MutexObjLock(&c->lock->mutex);
}

void Leave(GWP_CONTEXT* c)
{
    if (c->lock) NV_MutexObjUnlock(&c->lock->mutex);
}

// With the mutex held: waits until the flag is clear, in rounds, then sets it.
NV_RESULT TakeBusy(GWP_CONTEXT* c, bool write)
{
    GWP_LOCK* l = c->lock;
    if (!l) return NV_OK;
    int* flag = write ? &l->writeBusy : &l->readBusy;
    // A loop and not a single test: the broadcast wakes the waiters of both flags, and another
    // thread may have taken this one first.
    while (*flag) {
        ++l->waiters;
        NV_RESULT r = NV_CondObjWait(&l->cond, &l->mutex, kBusyWaitRoundMs);
        --l->waiters;
        // On this path the flag has not been taken, so the caller must not call DropBusy.
        if (r != NV_OK && r != NV_ETIMEDOUT) return r;
    }
    *flag = 1;
    return NV_OK;
}

void DropBusy(GWP_CONTEXT* c, bool write)
{
    GWP_LOCK* l = c->lock;
    if (!l) return;
    (write ? l->writeBusy : l->readBusy) = 0;
    // Readers and writers share the condition, so waking just one thread could wake one whose flag
    // is still set while the right one sleeps on.
    if (l->waiters) NV_CondObjBroadcast(&l->cond);
}

NV_RESULT CallRead(GWP_CONTEXT* c, void* arg, size_t* count, void* buf, size_t room)
{
    // The callback pointer is copied while the mutex is still held, because a setter could change
    // the slot during the call.
    GWP_READ_FN fn = c->rawRead;
    GWP_LOCK* l = c->lock;
    // Letting go here allows a writer to go on while the transport blocks in a read. The busy flag
    // held by the caller protects the buffer meanwhile.
    if (l) NV_MutexObjUnlock(&l->mutex);
    NV_RESULT r = fn(c, arg, count, buf, room);
    // Taken again before returning, as the callers go straight back to the context's buffers.
    if (l) NV_MutexObjLock(&l->mutex);
    return r;
}

// In Flush the data points into the output buffer itself. The write flag held by the caller keeps
// others from changing that buffer while the mutex is released.
NV_RESULT CallWrite(GWP_CONTEXT* c, void* arg, size_t* count, const void* data, size_t len)
{
    GWP_WRITE_FN fn = c->rawWrite;
    GWP_LOCK* l = c->lock;
    if (l) NV_MutexObjUnlock(&l->mutex);
    NV_RESULT r = fn(c, arg, count, data, len);
    if (l) NV_MutexObjLock(&l->mutex);
    return r;
}

// Both cleanups run and the memory is freed whatever they return; a failure of either is reported
// as NV_EINVAL. No thread may hold or wait for the lock at this point.
NV_RESULT DestroyLock(GWP_LOCK* l)
{
    NV_RESULT a = NV_CondObjCleanup(&l->cond);
    NV_RESULT b = NV_MutexObjCleanup(&l->mutex);
    NV_MemFree(l);
    return a == NV_OK && b == NV_OK ? NV_RESULT(NV_OK) : NV_RESULT(NV_EINVAL);
}

// ---- handshake messages -------------------------------------------------------------------

// "handshake" = "0" and "proto" holding `protoTags` (each with an empty value).
NV_RESULT BuildBase(GWP_BUFFER* hs, bool gwp, bool legacy)
{
    // The same buffer serves every handshake message, so fields of the previous one must go first.
    // Callers add their cipher fields after this returns.
    GWP_BufferDiscardAll(hs);
    NV_RESULT r = GWP_MetaAddField(hs, kTagHandshake, GWP_META_UNTIL_NUL, "0", 1);
    if (r == NV_OK && gwp) r = GWP_MetaAddSubField(hs, kTagProto, GWP_META_UNTIL_NUL, kTagGwp, GWP_META_UNTIL_NUL, "", 0);
    if (r == NV_OK && legacy)
        r = GWP_MetaAddSubField(hs, kTagProto, GWP_META_UNTIL_NUL, kTagLegacy, GWP_META_UNTIL_NUL, "", 0);
    return r;
}

NV_RESULT BuildOffer(GWP_CONTEXT* c)
{
    NV_RESULT r = BuildBase(&c->hsOut, true, c->mode == GWP_MODE_HANDSHAKE_B);
    // Nodes are named in the order they were registered, each after the fields it adds for itself.
    // The first error ends the loop and the offer is not sent.
    for (GWP_CIPHERNODE* n = c->nodes; r == NV_OK && n; n = n->next) {
        if (n->addFields) r = n->addFields(n, &c->hsOut);
        if (r == NV_OK)
            r = GWP_MetaAddSubField(&c->hsOut, kTagCipher, GWP_META_UNTIL_NUL, n->name, GWP_META_UNTIL_NUL, "", 0);
    }
    return r;
}

NV_RESULT WriteMessage(GWP_CONTEXT* c, void* arg, const void* msg, size_t len, const GWP_BUFFER* userFields,
                       const GWP_BUFFER* extra, bool retryAgain);

// Sends what hsOut holds. It needs the mutex held and waits for a running GWP_Write to finish.
// With retryAgain set, NV_EAGAIN from the transport is tried again at once until the whole message
// is out.
NV_RESULT SendHandshake(GWP_CONTEXT* c, void* arg)
{
    NV_RESULT r = TakeBusy(c, true);
    if (r != NV_OK) return r;
    // Set back to zero only after a full write, so a failed send leaves the length of the unsent
    // message here.
    c->handshakePending = GWP_BufferDataLen(&c->hsOut);
    r = WriteMessage(c, arg, nullptr, 0, nullptr, &c->hsOut, true);
    if (r == NV_OK) c->handshakePending = 0;
    DropBusy(c, true);
    return r;
}

// Rebuilds hsOut, so an offer built before must have been sent already, as it has in StartLocked.
NV_RESULT SendLegacy(GWP_CONTEXT* c, void* arg)
{
    NV_RESULT r = BuildBase(&c->hsOut, false, true);
    return r == NV_OK ? SendHandshake(c, arg) : r;
}

NV_RESULT SendOffer(GWP_CONTEXT* c, void* arg)
{
    NV_RESULT r = BuildOffer(c);
    if (r == NV_OK) r = SendHandshake(c, arg);
    // Set only once the offer is out. When GWP_Start is repeated after NV_EAGAIN, StartLocked sees
    // the flag and goes straight on to waiting for the answer.
    if (r == NV_OK) c->flags |= GWP_CTX_OFFER_SENT;
    return r;
}

// Only the presence of the tag counts, so no place is given for its value.
bool ProtoHas(const GWP_BUFFER* hs, const char* tag)
{
    return GWP_MetaFindSubField(hs, kTagProto, GWP_META_UNTIL_NUL, tag, GWP_META_UNTIL_NUL, nullptr, nullptr) ==
           NV_OK;
}

// The peer's handshake fields are in hsIn.
NV_RESULT ProcessHandshake(GWP_CONTEXT* c, void* arg)
{
    const GWP_BUFFER* in = &c->hsIn;
    // This pairing answers with the legacy message without looking at the received fields, hence
    // its place before all other checks.
    if (c->role == GWP_ROLE_PASSIVE && c->mode == GWP_MODE_HANDSHAKE_D) {
        NV_RESULT r = SendLegacy(c, arg);
        if (r == NV_OK) c->flags |= GWP_CTX_HS_DONE;
        return r;
    }
    const uint8_t* v;
    size_t vl;
    // Exactly one byte '0' is expected, the value BuildBase sends. Leaving here does not set
    // GWP_CTX_HS_DONE, so AwaitHandshake keeps reading.
    if (GWP_MetaFindField(in, kTagHandshake, GWP_META_UNTIL_NUL, &v, &vl) != NV_OK || vl != 1 || v[0] != '0')
        return NV_OK;  // not a handshake
    // The peer has answered, so a later GWP_Start on the active side may send a fresh offer.
    c->flags &= ~GWP_CTX_OFFER_SENT;
    // With a cipher already chosen this message is the answer to an answer. Nothing is sent back,
    // otherwise the two sides would go on answering each other.
    if (c->cipher) {
        c->flags |= GWP_CTX_HS_DONE;
        return NV_OK;
    }
    if (!ProtoHas(in, kTagGwp)) {
        // A peer that names only the legacy protocol completes the handshake without a cipher, in
        // these two modes alone; elsewhere it ends in GWP_ENOCOMMON.
        if (ProtoHas(in, kTagLegacy) && (c->mode == GWP_MODE_HANDSHAKE || c->mode == GWP_MODE_HANDSHAKE_B)) {
            c->flags |= GWP_CTX_HS_DONE;
            return NV_OK;
        }
        return GWP_ENOCOMMON;
    }
    // The first registered node that the peer names.
    GWP_META_FIELD list;
    if (GWP_MetaFindIn(GWP_BufferData(in), GWP_BufferDataLen(in), kTagCipher, GWP_META_UNTIL_NUL, &list) != NV_OK)
        return GWP_ENOCOMMON;
    GWP_CIPHERNODE* chosen = nullptr;
    size_t pos = 0;
    GWP_META_FIELD f;
    // The outer loop walks the peer's list, so the peer's order decides: with nodes A, B
    // registered here and B, A named by the peer, B is chosen.
    while (!chosen && GWP_MetaNextField(list.value, list.valueLen, &pos, &f) == NV_OK) {
        for (GWP_CIPHERNODE* n = c->nodes; n; n = n->next) {
            // The tag from the wire is compared by length and bytes, as it has no terminating
            // zero. The length test keeps a name from matching a longer one that starts the same
            // way.
            if (n->name && std::strlen(n->name) == f.tagLen && std::memcmp(n->name, f.tag, f.tagLen) == 0) {
                chosen = n;
                break;
            }
        }
    }
    if (!chosen) return GWP_ENOCOMMON;
    // Runs before c->cipher is set, so a failing prepare leaves the context without a cipher.
    NV_RESULT r = chosen->prepare ? chosen->prepare(chosen, c) : NV_OK;
    if (r == NV_OK) r = BuildBase(&c->hsOut, true, c->mode == GWP_MODE_HANDSHAKE_B);
    if (r != NV_OK) return r;
    // From here on WriteMessage sees the cipher, so the handshake answer below is itself offered
    // to encipher when the node has GWP_CIPHER_ENCIPHERS; the node can turn it down with
    // GWP_EDECLINED.
    c->cipher = chosen;
    r = chosen->process ? chosen->process(chosen, c, in, &c->hsOut) : NV_OK;
    // For process, NV_EAGAIN is the good answer: its fields are in hsOut and have to be sent.
    // NV_OK, also when there is no process function, ends as GWP_ENOCOMMON.
    if (r != NV_EAGAIN) return r == NV_OK ? GWP_ENOCOMMON : r;
    r = GWP_MetaAddSubField(&c->hsOut, kTagCipher, GWP_META_UNTIL_NUL, chosen->name, GWP_META_UNTIL_NUL, "", 0);
    if (r == NV_OK) r = SendHandshake(c, arg);
    if (r == NV_OK) c->flags |= GWP_CTX_HS_DONE;
    return r;
}

// ---- writing ------------------------------------------------------------------------------

NV_RESULT RawWriteAll(GWP_CONTEXT* c, void* arg, const uint8_t* data, size_t len, bool retryAgain)
{
    while (len) {
        size_t put = 0;
        NV_RESULT r = CallWrite(c, arg, &put, data, len);
        if (put > len) return NV_EIO;  // a transport that claims more than it was given
        data += put;
        len -= put;
        // What was written is already counted off, so the next round goes on with the remaining
        // bytes.
        if (r == NV_EAGAIN && retryAgain) continue;
        if (r != NV_OK) return r;
        // A transport that reports success but takes nothing would keep the loop running for ever;
        // it is treated as not ready.
        if (put == 0) return NV_EAGAIN;
    }
    return NV_OK;
}

// Writes out the output buffer; what was written leaves it, the rest stays for the next write.
NV_RESULT Flush(GWP_CONTEXT* c, void* arg, bool retryAgain)
{
    while (GWP_BufferDataLen(&c->out)) {
        size_t len = GWP_BufferDataLen(&c->out), put = 0;
        NV_RESULT r = CallWrite(c, arg, &put, GWP_BufferData(&c->out), len);
        if (put > len) return NV_EIO;
        // Done before the result is judged, since bytes may be gone even when the call fails. With
        // 100 bytes waiting, 60 written and NV_EAGAIN, the last 40 stay, and the next frame is
        // queued behind them.
        GWP_BufferRemove(&c->out, 0, put);
        if (r == NV_EAGAIN && retryAgain) continue;
        if (r != NV_OK) return r;
        if (put == 0) return NV_EAGAIN;
    }
    return NV_OK;
}

// The caller holds the mutex and the write flag. The message is encoded, enciphered, framed and
// queued before anything is written. Once framing has succeeded, an error from Flush leaves the
// frame in the output buffer, so repeating the call queues the message a second time.
NV_RESULT WriteMessage(GWP_CONTEXT* c, void* arg, const void* msg, size_t len, const GWP_BUFFER* userFields,
                       const GWP_BUFFER* extra, bool retryAgain)
{
    // Raw mode has no frame: user fields, extra fields, cipher and the sent counter play no part.
    if (c->mode == GWP_MODE_RAW) return RawWriteAll(c, arg, static_cast<const uint8_t*>(msg), len, retryAgain);

    // Handshake messages, and every message once a cipher is active, travel as tagged fields in
    // a signature frame in the handshake modes.
    bool tagged = extra || (HandshakeMode(c->mode) && c->cipher);
    GWP_WRAP_FN wrap = tagged ? GWP_MetaEncode : c->payloadEncode;
    // In GWP_MODE_META a tagged message still uses the context's own builder; only the handshake
    // modes force the signature frame, because their builder slot defaults to NoBuild.
    GWP_BUILD_FN build = (tagged && HandshakeMode(c->mode)) ? GWP_FrameBuild : c->frameBuild;

    GWP_BufferDiscardAll(&c->scratch);
    const bool enciphering = c->cipher && (c->cipher->options & GWP_CIPHER_ENCIPHERS) && c->cipher->encipher;
    // A payload that would be a plain copy of the message goes to the builder as it is: no
    // copy into the scratch buffer and no wipe of it afterwards.
    const bool asIs = wrap == GWP_PayloadCopy && !extra && !enciphering;
    NV_RESULT r = asIs ? NV_RESULT(NV_OK) : wrap(c, arg, &c->scratch, msg, len, userFields, extra);
    GWP_BUFFER enciphered = {};
    const GWP_BUFFER* payload = &c->scratch;
    if (r == NV_OK && enciphering) {
        // c->sent numbers the message, starting from zero. It goes up only after framing, so it
        // equals the count of frames queued before this one; the reading side passes c->received
        // in the same place.
        r = c->cipher->encipher(c->cipher, &enciphered, GWP_BufferData(&c->scratch),
                                GWP_BufferDataLen(&c->scratch), c->sent);
        // GWP_EDECLINED is not a failure: the payload then travels as encoded in the scratch
        // buffer.
        if (r == NV_OK)
            payload = &enciphered;
        else if (r == GWP_EDECLINED)
            r = NV_OK;
    }
    const uint8_t* payloadData = asIs ? static_cast<const uint8_t*>(msg) : GWP_BufferData(payload);
    const size_t payloadLen = asIs ? len : GWP_BufferDataLen(payload);
    // A frame is built aside when earlier bytes still wait, so a failed build leaves them intact.
    GWP_BUFFER aside = {};
    // With nothing waiting, the frame is built in place, which saves a copy.
    bool direct = GWP_BufferDataLen(&c->out) == 0;
    GWP_BUFFER* target = direct ? &c->out : &aside;
    if (r == NV_OK) {
        r = build(c, arg, target, payloadData, payloadLen);
        if (r == NV_OK && !direct) r = GWP_BufferAppend(&c->out, GWP_BufferData(&aside), GWP_BufferDataLen(&aside));
        // A half-built frame must not reach the peer. Emptying the whole buffer loses nothing
        // else, because it was empty before the build.
        if (r != NV_OK && direct) GWP_BufferDiscardAll(&c->out);
    }
    if (r == NV_OK) {
        const GWP_BUFFER* framed = direct ? &c->out : &aside;
        GWP_TraceMessage_Frame(c, arg, 1, GWP_BufferData(framed), GWP_BufferDataLen(framed), __FILE__, __LINE__);
        // Counted when queued and not when written, so a frame delayed by the transport keeps its
        // number.
        ++c->sent;
    }
    GWP_BufferFree(&aside);
    GWP_BufferFree(&enciphered);
    GWP_BufferDiscardAll(&c->scratch);
    if (r != NV_OK) return r;
    return Flush(c, arg, retryAgain);
}

// ---- reading ------------------------------------------------------------------------------

NV_RESULT ReadRaw(GWP_CONTEXT* c, void* arg, size_t* outLen, void* buf, size_t size, unsigned flags)
{
    // Bytes kept by an earlier peek come first. They are returned without asking the transport,
    // even when they do not fill the caller's buffer.
    size_t held = GWP_BufferDataLen(&c->in);
    if (held) {
        size_t n = 0;
        if (flags & GWP_READ_PEEK)
            GWP_BufferPeek(&c->in, &n, buf, size);
        else
            GWP_BufferRead(&c->in, &n, buf, size);
        *outLen = n;
        return NV_OK;
    }
    uint8_t* p = static_cast<uint8_t*>(buf);
    size_t total = 0;
    NV_RESULT r = NV_OK;
    // Read style 5 goes on until the buffer is full, the transport gives nothing or a call fails;
    // any other style makes a single call.
    do {
        size_t got = 0;
        r = CallRead(c, arg, &got, p + total, size - total);
        if (got > size - total) return NV_EIO;
        total += got;
        if (r != NV_OK || got == 0) break;
    } while (c->readStyle == 5 && total < size);
    if (r == NV_EAGAIN && total) r = NV_OK;  // what arrived before the transport ran dry
    if (r != NV_OK && r != NV_EAGAIN) GWP_TraceMessage_ReadCallback(c, arg, r, p, total, size, __FILE__, __LINE__);
    // The input buffer is empty on this path, so the peeked bytes are kept in order and the next
    // read finds them again.
    if ((flags & GWP_READ_PEEK) && total) {
        NV_RESULT a = GWP_BufferAppend(&c->in, p, total);
        if (a != NV_OK) return a;
    }
    *outLen = total;
    // No bytes with success means nothing has arrived yet. A read with size 0 is the exception and
    // returns NV_OK.
    if (r == NV_OK && total == 0 && size) return NV_EAGAIN;
    return r;
}

// One message, or 11 when the transport has nothing more now. `starting`: a read for the peer's
// handshake only (the context is not ready yet).
NV_RESULT ReadMessage(GWP_CONTEXT* c, void* arg, size_t* outLen, void* buf, size_t size, GWP_BUFFER* userFields,
                      unsigned flags, bool starting)
{
    // Each round checks the bytes held, then either reads more or takes one whole frame. A frame
    // with handshake fields alone leads to another round, unless the caller wants to be told.
    for (;;) {
        // Fetched anew each round, because reserving room and committing bytes below change both
        // the place and the length.
        const uint8_t* held = GWP_BufferData(&c->in);
        size_t heldLen = GWP_BufferDataLen(&c->in);
        GWP_FRAMEINFO info = {};
        bool signatureFrame = false;
        NV_RESULT r;
        if (HandshakeMode(c->mode)) {
            r = GWP_FrameCheck(c, arg, &info, held, heldLen);
            signatureFrame = true;
            if (r == GWP_ENOSIGNATURE) {
                // The first check may have written to info, and the plugged checker must start
                // from zeroes.
                info = {};
                signatureFrame = false;
                r = c->frameCheck(c, arg, &info, held, heldLen);
            }
        } else {
            r = c->frameCheck(c, arg, &info, held, heldLen);
        }

        if (r == NV_EAGAIN) {
            // The checker reports the size of the whole frame, not what is missing. A five-byte
            // payload makes a 20-byte frame; with 14 bytes held, 6 are needed. At least 1 is
            // requested so that the read can make progress.
            size_t need = info.needed > heldLen ? info.needed - heldLen : 1;
            size_t room = GWP_BufferFreeLen(&c->in);
            size_t give = need > room ? need : room;
            // Keeps the two casts to a signed type below in range.
            if (need > PTRDIFF_MAX || give > PTRDIFF_MAX) return NV_ENOMEM;
            r = GWP_BufferReserve(&c->in, 0, 0, static_cast<ptrdiff_t>(need), static_cast<ptrdiff_t>(give));
            if (r != NV_OK) return r;
            // The transport is offered all the free room, so it may bring parts of later frames
            // too; they stay in the buffer for the next round or call.
            size_t got = 0, freeLen = GWP_BufferFreeLen(&c->in);
            r = CallRead(c, arg, &got, GWP_BufferFreePtr(&c->in), freeLen);
            if (got > freeLen) return NV_EIO;  // a transport that claims more than the room
            // Committed before the result is looked at, so bytes that come together with NV_EAGAIN
            // or an error are kept.
            if (got) GWP_BufferCommit(&c->in, got);
            if (r != NV_OK) {
                // 11 only says that nothing more is there now; it is not a failure.
                if (r != NV_EAGAIN)
                    GWP_TraceMessage_ReadCallback(c, arg, r, GWP_BufferData(&c->in), GWP_BufferDataLen(&c->in),
                                                  info.needed, __FILE__, __LINE__);
                return r;
            }
            if (got == 0) return NV_EAGAIN;
            continue;
        }
        if (r != NV_OK) return r;

        // A plugged checker's description is held to the bytes present like any wire length.
        if (info.frameLen == 0 || info.frameLen > heldLen || info.payloadOffset > info.frameLen ||
            info.payloadLen > info.frameLen - info.payloadOffset)
            return NV_EBADMSG;
        GWP_TraceMessage_Frame(c, arg, 0, held, info.frameLen, __FILE__, __LINE__);

        GWP_BUFFER dst;
        dst.flags = 0;
        // The extractor writes into the caller's own memory through a fixed buffer, so its free
        // length is the caller's size. AwaitHandshake passes no memory and gets a capacity of
        // zero.
        GWP_BufferInit(&dst, buf, buf ? size : 0, 0, GWP_BUFINIT_FIXED);
        GWP_EXTRACT_FN extract = (signatureFrame && HandshakeMode(c->mode)) ? GWP_MetaExtract : c->frameExtract;
        // Tagged fields may carry only handshake fields; any other extractor delivers a message.
        if (extract == GWP_MetaExtract)
            c->flags &= ~GWP_CTX_RX_CONTENT;
        else
            c->flags |= GWP_CTX_RX_CONTENT;
        size_t msgLen = 0;
        const uint8_t* frame = held;
        GWP_FRAMEINFO used = info;
        if (c->cipher && (c->cipher->options & GWP_CIPHER_DECIPHERS) && c->cipher->decipher) {
            GWP_BufferDiscardAll(&c->decoded);
            // c->received goes up only when a frame is consumed, so a peeked frame is deciphered
            // again later under the same number.
            r = c->cipher->decipher(c->cipher, &c->decoded, held + info.payloadOffset, info.payloadLen, c->received);
            if (r == NV_OK) {
                frame = GWP_BufferData(&c->decoded);
                size_t dl = GWP_BufferDataLen(&c->decoded);
                // The deciphered bytes stand for a frame that is all payload: offset 0, and both
                // lengths equal to the decoded size.
                used = {dl, 0, dl, dl};
            } else if (r != GWP_EDECLINED) {
                return r;
            }
        }
        r = extract(c, arg, &dst, userFields, &msgLen, &used, frame);
        // By now the extractor has copied what it needs, so the deciphered text is not kept in the
        // context.
        GWP_BufferDiscardAll(&c->decoded);
        bool consume = !(flags & GWP_READ_PEEK);
        if (r != NV_OK && r != GWP_ETRUNCATED) {
            // The frame's bounds are known: drop it so that the next message can still arrive.
            if (consume) GWP_BufferRemove(&c->in, 0, info.frameLen);
            return r;
        }
        NV_RESULT result = NV_OK;
        // The length test covers a plugged extractor that returns NV_OK although the message is
        // longer than the buffer.
        if (r == GWP_ETRUNCATED || msgLen > size) {
            // For a 300-byte message and a 255-byte buffer, GWP_READ_KEEP reports length 300 and
            // leaves the frame, so the caller can come back with more room. Without it the caller
            // gets 255 bytes and GWP_ETRUNCATED, and the rest is dropped.
            if (flags & GWP_READ_KEEP) {
                *outLen = msgLen;
                return GWP_ETOOBIG;
            }
            result = GWP_ETRUNCATED;
        }
        *outLen = GWP_BufferDataLen(&dst);
        if (!consume) return result;
        // Removed before the handshake is processed, so an error there does not bring the same
        // frame up again.
        GWP_BufferRemove(&c->in, 0, info.frameLen);
        ++c->received;

        if (GWP_BufferDataLen(&c->hsIn)) {
            NV_RESULT h = ProcessHandshake(c, arg);
            // Emptied whatever the result was, as the extractor appends and the next handshake
            // must start from nothing.
            GWP_BufferDiscardAll(&c->hsIn);
            if (h != NV_OK) return h;
        }
        // While starting, only the handshake may arrive; a frame with message content is refused
        // with NV_EBADMSG.
        if (c->flags & GWP_CTX_RX_CONTENT) return starting ? NV_EBADMSG : result;
        if (starting || (flags & GWP_READ_HANDSHAKE)) return GWP_EHANDSHAKE;
    }
}

// Reads until the peer's handshake has been processed.
NV_RESULT AwaitHandshake(GWP_CONTEXT* c, void* arg)
{
    // The flag may be left from an earlier handshake; without clearing it, a second GWP_Start
    // would not wait at all.
    c->flags &= ~GWP_CTX_HS_DONE;
    while (!(c->flags & GWP_CTX_HS_DONE)) {
        size_t n = 0;
        NV_RESULT r = ReadMessage(c, arg, &n, nullptr, 0, nullptr, 0, true);
        // GWP_EHANDSHAKE means one handshake frame was handled, and the loop condition tells
        // whether it finished the exchange. NV_EAGAIN goes up to the caller, who may repeat
        // GWP_Start; a partial frame stays in the input buffer.
        if (r != GWP_EHANDSHAKE) return r == NV_OK ? NV_EBADMSG : r;
    }
    return NV_OK;
}

}  // namespace

// ---- default operations -------------------------------------------------------------------

NV_RESULT GWP_FrameCheck(GWP_CONTEXT* c, void*, GWP_FRAMEINFO* info, const uint8_t* data, size_t len)
{
    // Zero, or no context, selects the default limit.
    uint32_t maxPayload = (c && c->maxPayload) ? c->maxPayload : GWP_MAX_PAYLOAD_DEFAULT;
    if (len < GWP_SIGNATURE_LEN) {
        // A first byte that differs already rules the signature out, so foreign data is reported
        // at once and not after twelve bytes.
        if (len && std::memcmp(data, GWP_SIGNATURE, len) != 0) return GWP_ENOSIGNATURE;
        info->needed = GWP_SIGNATURE_LEN + 2;
        return NV_EAGAIN;
    }
    if (std::memcmp(data, GWP_SIGNATURE, GWP_SIGNATURE_LEN) != 0) return GWP_ENOSIGNATURE;

    // Digits up to '[' (found among the next 30 bytes at most).
    size_t limit = len - GWP_SIGNATURE_LEN < kMaxLengthDigits ? len : GWP_SIGNATURE_LEN + kMaxLengthDigits;
    size_t i = GWP_SIGNATURE_LEN;
    uint64_t payload = 0;
    bool tooLong = false;
    for (; i < limit && data[i] != '['; ++i) {
        if (data[i] < '0' || data[i] > '9') return NV_EBADMSG;
        payload = payload * 10 + static_cast<uint64_t>(data[i] - '0');
        // With a limit of 100 and the digits 1234, payload runs 1, 12, 123 and is then held at 101
        // each time, so no run of digits can overflow it.
        if (payload > maxPayload) tooLong = true;  // keeps payload bounded: stops growing below
        if (tooLong) payload = static_cast<uint64_t>(maxPayload) + 1;
    }
    if (i == limit) {
        // More than 42 bytes are present and the 30 after the signature hold no '[', so waiting
        // longer cannot help.
        if (len > GWP_SIGNATURE_LEN + kMaxLengthDigits) return NV_EBADMSG;
        if (tooLong) return NV_EBADMSG;
        // Only a lower bound, since further digits can still follow: after the digits 12 it asks
        // for 12 + 12 + 2 = 26 bytes, and the next check corrects it.
        info->needed = static_cast<size_t>(payload) + GWP_SIGNATURE_LEN + 2;
        return NV_EAGAIN;
    }
    // The number of digits is kept rather than derived from the value, so leading zeros are placed
    // right: 005[ has three digits and its payload starts at offset 16.
    size_t digits = i - GWP_SIGNATURE_LEN;
    if (digits == 0 || tooLong) return NV_EBADMSG;
    // Signature, digits, '[', payload and ']': a five-byte payload gives 12 + 1 + 1 + 5 + 1 = 20.
    size_t frameLen = GWP_SIGNATURE_LEN + digits + 1 + static_cast<size_t>(payload) + 1;
    if (len < frameLen) {
        info->needed = frameLen;
        return NV_EAGAIN;
    }
    // The closing bracket can be checked only now that the whole frame is present; a wrong one
    // means that the length does not fit the data.
    if (data[frameLen - 1] != ']') return NV_EBADMSG;
    info->frameLen = frameLen;
    info->payloadOffset = GWP_SIGNATURE_LEN + digits + 1;
    info->payloadLen = static_cast<size_t>(payload);
    info->needed = frameLen;
    return NV_OK;
}

NV_RESULT GWP_FrameBuild(GWP_CONTEXT* c, void*, GWP_BUFFER* out, const uint8_t* payload, size_t len)
{
    uint32_t maxPayload = (c && c->maxPayload) ? c->maxPayload : GWP_MAX_PAYLOAD_DEFAULT;
    if (len > maxPayload) return GWP_ETOOBIG;  // the peer's checker would refuse it
    char digits[32];
    // The longest 64-bit length has 20 digits, so with '[' and the terminating zero it fits in the
    // 32 bytes.
    int n = std::snprintf(digits, sizeof digits, "%zu[", len);
    GWP_IOVEC v[4] = {{GWP_SIGNATURE, GWP_SIGNATURE_LEN}, {digits, static_cast<size_t>(n)}, {payload, len}, {"]", 1}};
    return GWP_BufferAppendV(out, v, 4);
}

// Copies what fits and reports the full length in msgLen, which lets ReadMessage tell the caller
// how much room the message needs.
NV_RESULT GWP_FrameExtract(GWP_CONTEXT* c, void*, GWP_BUFFER* dst, GWP_BUFFER*, size_t* msgLen,
                           const GWP_FRAMEINFO* info, const uint8_t* frame)
{
    size_t msgsize = info->payloadLen;
    size_t tocopy = GWP_BufferFreeLen(dst);
    if (tocopy > msgsize) tocopy = msgsize;
    *msgLen = msgsize;
    if (c) c->flags |= GWP_CTX_RX_CONTENT;
    NV_RESULT r = GWP_BufferAppend(dst, frame + info->payloadOffset, tocopy);
    if (r != NV_OK) return r;
    if (tocopy != msgsize) {
        if (!(tocopy < msgsize)) GWP_AssertFail("tocopy < f->msgsize", kUnit, __LINE__);
        return GWP_ETRUNCATED;
    }
    return NV_OK;
}

// Walks the top-level fields once: "m" goes to the caller's buffer, "u" to the user fields, and
// everything else is collected for ProcessHandshake.
NV_RESULT GWP_MetaExtract(GWP_CONTEXT* c, void*, GWP_BUFFER* dst, GWP_BUFFER* userFields, size_t* msgLen,
                          const GWP_FRAMEINFO* info, const uint8_t* frame)
{
    const uint8_t* payload = frame + info->payloadOffset;
    size_t len = info->payloadLen, pos = 0;
    bool seenMessage = false, seenUser = false, cut = false;
    *msgLen = 0;
    GWP_META_FIELD f;
    NV_RESULT r;
    while ((r = GWP_MetaNextField(payload, len, &pos, &f)) == NV_OK) {
        if (f.tagLen == 1 && f.tag[0] == 'm') {
            // A repeated "m" is refused, although the first one has already been copied to the
            // caller's buffer.
            if (seenMessage) return NV_EEXIST;
            seenMessage = true;
            size_t tocopy = GWP_BufferFreeLen(dst);
            if (tocopy > f.valueLen) tocopy = f.valueLen;
            r = GWP_BufferAppend(dst, f.value, tocopy);
            if (r != NV_OK) return r;
            *msgLen = f.valueLen;
            // Truncation is only noted here, so that the fields after a message that is too long
            // are still checked and collected.
            cut = tocopy < f.valueLen;
        } else if (f.tagLen == 1 && f.tag[0] == 'u') {
            if (seenUser) return NV_EEXIST;
            seenUser = true;
            if (userFields) {
                r = GWP_MetaSetFields(userFields, f.value, f.valueLen);
                if (r != NV_OK) return r;
            } else {
                // The nested list is checked even when the caller does not want it, so a malformed
                // one is refused either way.
                r = GWP_MetaCheckList(f.value, f.valueLen);
                if (r != NV_OK) return r;
            }
        } else if (c) {
            // The field is copied whole, tag and length included, so hsIn is itself a field list
            // that can be searched by tag.
            r = GWP_BufferAppend(&c->hsIn, payload + f.offset, f.length);
            if (r != NV_OK) return r;
        }
    }
    // NV_ENOENT is the regular end of the list; any other result is a parse error.
    if (r != NV_ENOENT) return r;
    // ReadMessage clears this flag before the call. A frame with neither "m" nor "u" leaves it
    // clear and so counts as handshake only.
    if (c && (seenMessage || seenUser)) c->flags |= GWP_CTX_RX_CONTENT;
    return cut ? NV_RESULT(GWP_ETRUNCATED) : NV_RESULT(NV_OK);
}

NV_RESULT GWP_PayloadCopy(GWP_CONTEXT*, void*, GWP_BUFFER* out, const void* msg, size_t len, const GWP_BUFFER*,
                          const GWP_BUFFER* extra)
{
    NV_RESULT r = GWP_BufferAppend(out, msg, len);
    if (r == NV_OK && extra) r = GWP_BufferAppend(out, GWP_BufferData(extra), GWP_BufferDataLen(extra));
    return r;
}

NV_RESULT GWP_MetaEncode(GWP_CONTEXT*, void*, GWP_BUFFER* out, const void* msg, size_t len,
                         const GWP_BUFFER* userFields, const GWP_BUFFER* extra)
{
    NV_RESULT r = NV_OK;
    // Fields are appended directly: "u", "m" and the ready-made list do not repeat a tag.
    if (userFields) {
        GWP_BUFFER one = {};
        // The caller's whole field list becomes the value of a single "u" field.
        r = GWP_MetaAddField(&one, kTagUser, 1, GWP_BufferData(userFields), GWP_BufferDataLen(userFields));
        if (r == NV_OK) r = GWP_BufferAppend(out, GWP_BufferData(&one), GWP_BufferDataLen(&one));
        GWP_BufferFree(&one);
    }
    // A null message leaves "m" out, as SendHandshake wants it. An empty message with a pointer
    // still writes "m" with length 0, so the peer sees a message.
    if (r == NV_OK && msg) {
        GWP_BUFFER one = {};
        r = GWP_MetaAddField(&one, kTagMessage, 1, msg, len);
        if (r == NV_OK) r = GWP_BufferAppend(out, GWP_BufferData(&one), GWP_BufferDataLen(&one));
        GWP_BufferFree(&one);
    }
    if (r == NV_OK && extra) r = GWP_BufferAppend(out, GWP_BufferData(extra), GWP_BufferDataLen(extra));
    return r;
}

// ---- context ------------------------------------------------------------------------------

NV_RESULT GWP_Setup(GWP_CONTEXT* c, int mode, unsigned options)
{
    if (!c || !KnownMode(mode)) return NV_EINVAL;
    // Accepts either a context zeroed by the caller or one already set up; other contents are
    // refused. A repeated setup puts the state back to 1, so GWP_Start is needed again.
    bool zeroed = c->magic == 0 && c->state == 0;
    bool setUp = c->magic == GWP_MAGIC && (c->state == 1 || c->state == 2);
    if (!zeroed && !setUp) return NV_EINVAL;
    c->readStyle = static_cast<uint8_t>(options & GWP_OPT_READ_STYLE);
    c->optionMid = static_cast<uint8_t>((options & GWP_OPT_MID) >> 8);
    c->role = static_cast<uint16_t>(options & GWP_OPT_ROLE);
    c->magic = GWP_MAGIC;
    c->state = 1;
    c->mode = static_cast<uint8_t>(mode);
    bool framed = mode == GWP_MODE_FRAMED || mode == GWP_MODE_META;
    // Only empty slots are filled. Callbacks set earlier survive, and so do the defaults of an
    // earlier mode when the setup is repeated with another one.
    if (!c->rawRead) c->rawRead = NoRead;
    if (!c->rawWrite) c->rawWrite = NoWrite;
    // The handshake modes get NoCheck because ReadMessage tries GWP_FrameCheck itself first; data
    // without the signature then fails with NV_EINVAL unless a checker is plugged.
    if (!c->frameCheck) c->frameCheck = framed ? GWP_FrameCheck : NoCheck;
    if (!c->frameBuild) c->frameBuild = framed ? GWP_FrameBuild : NoBuild;
    if (!c->frameExtract) c->frameExtract = mode == GWP_MODE_META ? GWP_MetaExtract : GWP_FrameExtract;
    if (!c->payloadEncode) c->payloadEncode = mode == GWP_MODE_META ? GWP_MetaEncode : GWP_PayloadCopy;
    if (!c->maxPayload) c->maxPayload = GWP_MAX_PAYLOAD_DEFAULT;
    return NV_OK;
}

// The setters need a context that has been set up. They store the pointer as given, so a null one
// leaves the slot empty until the next GWP_Setup fills it.
#define GWP_SETTER(name, field, type)                   \
    NV_RESULT name(GWP_CONTEXT* c, type fn)             \
    {                                                   \
        if (!Valid(c)) return NV_EINVAL;                \
        c->field = fn;                                  \
        return NV_OK;                                   \
    }
// GWP_SetEncodeCallback replaces the frame builder and GWP_SetDecodeCallback the extractor; the
// payload encoder has its own setter, GWP_SetWrapCallback.
GWP_SETTER(GWP_SetReadCallback, rawRead, GWP_READ_FN)
GWP_SETTER(GWP_SetWriteCallback, rawWrite, GWP_WRITE_FN)
GWP_SETTER(GWP_SetFrameCallback, frameCheck, GWP_FRAME_FN)
GWP_SETTER(GWP_SetDecodeCallback, frameExtract, GWP_EXTRACT_FN)
GWP_SETTER(GWP_SetEncodeCallback, frameBuild, GWP_BUILD_FN)
#undef GWP_SETTER

NV_RESULT GWP_SetSecureBuffers(GWP_CONTEXT* c, int secure)
{
    if (!Valid(c)) return NV_EINVAL;
    // Stops at the first failure, and buffers changed before it keep their new setting.
    NV_RESULT r = GWP_BufferSetSecure(&c->in, secure);
    if (r == NV_OK) r = GWP_BufferSetSecure(&c->out, secure);
    if (r == NV_OK) r = GWP_BufferSetSecure(&c->scratch, secure);
    return r;
}

namespace {
NV_RESULT StartLocked(GWP_CONTEXT* c, void* arg, unsigned flags);
}

NV_RESULT GWP_Start(GWP_CONTEXT* c, void* arg, unsigned flags)
{
    if (!Valid(c)) return NV_EINVAL;
    Enter(c);
    // The handshake reads: it excludes other readers for its whole length.
    NV_RESULT r = TakeBusy(c, false);
    // The flag is given back only if it was taken; after a failed wait it belongs to another
    // thread.
    if (r == NV_OK) {
        r = StartLocked(c, arg, flags);
        DropBusy(c, false);
    }
    Leave(c);
    return r;
}

namespace {
NV_RESULT StartLocked(GWP_CONTEXT* c, void* arg, unsigned flags)
{
    // A started context may be started again, which runs the handshake anew in the modes that have
    // one.
    if (c->state != 1 && c->state != 2) return NV_EINVAL;
    NV_RESULT r = NV_OK;
    switch (c->mode) {
    case GWP_MODE_RAW:
    case GWP_MODE_FRAMED:
    case GWP_MODE_HANDSHAKE_D:
        if (flags & ~static_cast<unsigned>(GWP_START_LEGACY) || (flags && c->mode == GWP_MODE_RAW)) return NV_EINVAL;
        break;
    case GWP_MODE_META:
    case GWP_MODE_HANDSHAKE_B:
        if (flags & ~static_cast<unsigned>(GWP_START_LEGACY)) return NV_EINVAL;
        // With GWP_START_LEGACY the negotiation is skipped and the legacy message is sent after
        // the switch.
        if (flags) break;
        if (c->role == GWP_ROLE_ACTIVE) {
            // Skipped when an earlier call sent the offer and then ran out of input, so the peer
            // does not get it twice.
            if (!(c->flags & GWP_CTX_OFFER_SENT)) r = SendOffer(c, arg);
            if (r == NV_OK) r = AwaitHandshake(c, arg);
        } else if (c->role == GWP_ROLE_PASSIVE) {
            r = AwaitHandshake(c, arg);
        } else if (c->role != 0) {
            return NV_EINVAL;
        }
        break;
    case GWP_MODE_HANDSHAKE:
        // Returns without setting state 2, so the caller needs a further GWP_Start without the
        // offer flag before GWP_Read and GWP_Write work.
        if (flags & GWP_START_OFFER) {
            r = SendOffer(c, arg);
            if (r != NV_OK || !(flags & GWP_START_LEGACY)) return r;
            return SendLegacy(c, arg);
        }
        break;
    default:
        return NV_EINVAL;
    }
    if (r == NV_OK && (flags & GWP_START_LEGACY)) r = SendLegacy(c, arg);
    // Reached only when every step succeeded; after an error the context keeps the state it had.
    if (r == NV_OK) c->state = 2;
    return r;
}
}  // namespace

NV_RESULT GWP_Release(GWP_CONTEXT* c)
{
    if (!c) return NV_OK;
    GWP_BUFFER* bufs[] = {&c->in, &c->decoded, &c->out, &c->scratch, &c->hsIn, &c->hsOut};
    for (GWP_BUFFER* b : bufs) {
        GWP_BufferDiscardAll(b);
        GWP_BufferFree(b);
    }
    while (c->nodes) {
        GWP_CIPHERNODE* n = c->nodes;
        // The list moves on before the node is released, so it never points at a node that may be
        // gone.
        c->nodes = n->next;
        DropNode(n);
    }
    if (c->lock) DestroyLock(c->lock);
    // Zeroed memory is what GWP_Setup accepts as a new context, so the same storage can be set up
    // again, and a second release finds nothing to do.
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    return NV_OK;
}

NV_RESULT GWP_CipherNodeRemove(GWP_CONTEXT* c, const char* name)
{
    if (!Valid(c) || !name) return NV_EINVAL;
    GWP_CIPHERNODE* found = nullptr;
    Enter(c);
    // Walking the links rather than the nodes lets the head and a later node be unlinked by the
    // same assignment.
    for (GWP_CIPHERNODE** link = &c->nodes; *link; link = &(*link)->next) {
        GWP_CIPHERNODE* n = *link;
        if (n->name && std::strcmp(n->name, name) == 0) {
            *link = n->next;
            // Without this the context would go on using a node that its owner may free. Later
            // messages travel without a cipher.
            if (c->cipher == n) c->cipher = nullptr;
            found = n;
            break;
        }
    }
    Leave(c);
    if (!found) return NV_ENOENT;
    DropNode(found);  // the release runs outside the lock: it belongs to the caller
    return NV_OK;
}

NV_RESULT GWP_Write(GWP_CONTEXT* c, void* arg, size_t* count, const void* msg, size_t len,
                    const GWP_BUFFER* userFields, int mustBeZero)
{
    if (count) *count = 0;
    if (!Valid(c) || mustBeZero || (len && !msg)) return NV_EINVAL;
    Enter(c);
    // The state is tested with the mutex held, so a GWP_Start still in progress cannot change it
    // in between.
    NV_RESULT r = c->state == 2 ? TakeBusy(c, true) : NV_RESULT(NV_EINVAL);
    if (r == NV_OK) {
        // Mode '\' carries the message alone; user fields travel only in the tagged-field modes.
        if (c->mode == GWP_MODE_FRAMED) userFields = nullptr;
        // Gives an empty message a pointer that is not null, so GWP_MetaEncode writes an empty "m"
        // field instead of leaving the message out.
        static const uint8_t kNone[1] = {0};
        r = WriteMessage(c, arg, msg ? msg : kNone, len, userFields, nullptr, false);
        // The count is all or nothing: bytes already written before an NV_EAGAIN are not reported.
        if (r == NV_OK && count) *count = len;
        DropBusy(c, true);
    }
    Leave(c);
    return r;
}

NV_RESULT GWP_Read(GWP_CONTEXT* c, void* arg, size_t* len, void* buf, size_t size, GWP_BUFFER* userFields,
                   unsigned flags)
{
    size_t dummy = 0;
    // Gives the inner functions a place to store the length, as they write it without a test.
    if (!len) len = &dummy;
    *len = 0;
    if (!Valid(c) || (size && !buf)) return NV_EINVAL;
    Enter(c);
    NV_RESULT r = c->state == 2 ? TakeBusy(c, false) : NV_RESULT(NV_EINVAL);
    if (r == NV_OK) {
        if (c->mode == GWP_MODE_RAW)
            r = ReadRaw(c, arg, len, buf, size, flags);
        else
            r = ReadMessage(c, arg, len, buf, size, userFields, flags, false);
        DropBusy(c, false);
    }
    Leave(c);
    return r;
}

// ---- extras -------------------------------------------------------------------------------

NV_RESULT GWP_SetUserValue(GWP_CONTEXT* c, int value)
{
    if (!Valid(c)) return NV_EINVAL;
    c->userValue = value;
    return NV_OK;
}

int GWP_GetUserValue(const GWP_CONTEXT* c)
{
    return Valid(c) ? c->userValue : 0;
}

NV_RESULT GWP_SetWrapCallback(GWP_CONTEXT* c, GWP_WRAP_FN fn)
{
    if (!Valid(c)) return NV_EINVAL;
    // ReadMessage is not affected: this slot serves sending only, and tagged messages bypass it in
    // favour of GWP_MetaEncode.
    c->payloadEncode = fn;
    return NV_OK;
}

NV_RESULT GWP_SetMaxPayload(GWP_CONTEXT* c, uint32_t maxPayload)
{
    if (!Valid(c)) return NV_EINVAL;
    // Holds for both directions, in GWP_FrameCheck and GWP_FrameBuild. Zero brings back the
    // default there.
    c->maxPayload = maxPayload;
    return NV_OK;
}

// Switch locking only while no other thread uses the context: Enter and Leave each look at the
// lock pointer, and a change between them would leave the mutex unbalanced.
NV_RESULT GWP_SetLocking(GWP_CONTEXT* c, int on)
{
    if (!Valid(c)) return NV_EINVAL;
    if (!on) {
        GWP_LOCK* l = c->lock;
        c->lock = nullptr;
        return l ? DestroyLock(l) : NV_RESULT(NV_OK);
    }
    if (c->lock) return NV_OK;
    // Zeroed memory starts both busy flags clear and the waiter count at zero.
    auto* l = static_cast<GWP_LOCK*>(NV_MemMallocZero(sizeof(GWP_LOCK)));
    if (!l) return NV_ENOMEM;
    NV_RESULT r = NV_MutexObjInit(&l->mutex, 0);
    if (r != NV_OK) {
        NV_MemFree(l);
        return r;
    }
    r = NV_CondObjInit(&l->cond, 0);
    if (r != NV_OK) {
        NV_MutexObjCleanup(&l->mutex);
        NV_MemFree(l);
        return r;
    }
    c->lock = l;
    return NV_OK;
}

// The list stores the caller's pointer, so the node must live until it is released. Names are
// unique, because lookup and removal go by name alone.
NV_RESULT GWP_CipherNodeAdd(GWP_CONTEXT* c, GWP_CIPHERNODE* node)
{
    if (!Valid(c) || !node || !node->name) return NV_EINVAL;
    Enter(c);
    GWP_CIPHERNODE** link = &c->nodes;
    for (; *link; link = &(*link)->next) {
        if ((*link)->name && std::strcmp((*link)->name, node->name) == 0) {
            Leave(c);
            return NV_EEXIST;
        }
    }
    // New nodes go to the end, which keeps the offer in order of registration. Since next is
    // overwritten, a node can be in one list only.
    node->next = nullptr;
    *link = node;
    Leave(c);
    return NV_OK;
}

GWP_CIPHERNODE* GWP_CipherNodeFind(const GWP_CONTEXT* cc, const char* name)
{
    if (!Valid(cc) || !name) return nullptr;
    GWP_CONTEXT* c = const_cast<GWP_CONTEXT*>(cc);  // the lock is taken, nothing is changed
    Enter(c);
    GWP_CIPHERNODE* n = c->nodes;
    while (n && !(n->name && std::strcmp(n->name, name) == 0)) n = n->next;
    // The lock ends here, so the pointer is good only as long as nobody removes the node.
    Leave(c);
    return n;
}

NV_RESULT GWP_CipherNodeRemoveAll(GWP_CONTEXT* c)
{
    if (!Valid(c)) return NV_EINVAL;
    // Takes one head per round and lets the lock go in between, so that each release runs outside
    // it.
    for (;;) {
        Enter(c);
        GWP_CIPHERNODE* head = c->nodes;
        const char* name = head ? head->name : nullptr;
        if (head && !name) {
            // A node without a name cannot be removed by name: unlink it here.
            c->nodes = head->next;
            if (c->cipher == head) c->cipher = nullptr;
        }
        Leave(c);
        if (!head) return NV_OK;
        if (!name) {
            DropNode(head);
            continue;
        }
        // The first node of that name is the head.
        if (GWP_CipherNodeRemove(c, name) != NV_OK) return NV_EINVAL;
    }
}

// Queues bytes as they are, with no frame and no write. They leave with the next framed message,
// ahead of it, when Flush empties the output buffer.
NV_RESULT GWP_SendAppendV(GWP_CONTEXT* c, size_t* count, const GWP_IOVEC* pieces, size_t n)
{
    if (count) *count = 0;
    if (!Valid(c) || (n && !pieces)) return NV_EINVAL;
    for (size_t i = 0; i < n; ++i)
        if (pieces[i].length && !pieces[i].data) return NV_EINVAL;
    Enter(c);
    // Flush releases the mutex during the raw write while it points into this buffer; the write
    // flag keeps the append from moving it.
    NV_RESULT r = TakeBusy(c, true);
    if (r == NV_OK) {
        const size_t before = GWP_BufferDataLen(&c->out);
        r = GWP_BufferAppendV(&c->out, pieces, n);
        if (r == NV_OK && count) *count = GWP_BufferDataLen(&c->out) - before;
        DropBusy(c, true);
    }
    Leave(c);
    return r;
}

// A zeroed context gives 0, a set-up one 1, a started one 2; null or any other contents give 100.
int GWP_GetState(const GWP_CONTEXT* c)
{
    if (!c) return 100;
    if (c->magic == 0 && c->state == 0) return 0;
    if (c->magic == GWP_MAGIC && (c->state == 1 || c->state == 2)) return c->state;
    return 100;
}

NV_RESULT GWP_IsEncrypting(GWP_CONTEXT* c, int* flag)
{
    if (flag) *flag = 0;
    if (!Valid(c) || !flag) return NV_EINVAL;
    Enter(c);
    NV_RESULT r = NV_OK;
    if (c->state != 2) {
        r = GWP_ENOTREADY;
    } else {
        // The framed mode and GWP_MODE_HANDSHAKE_D answer 0 whatever cipher is set; the other
        // three look at the active node's option bit.
        switch (c->mode) {
        case GWP_MODE_RAW:
        case GWP_MODE_FRAMED:
        case GWP_MODE_HANDSHAKE_D:
            break;
        case GWP_MODE_META:
        case GWP_MODE_HANDSHAKE:
        case GWP_MODE_HANDSHAKE_B:
            *flag = c->cipher && (c->cipher->options & GWP_CIPHER_ENCIPHERS) ? 1 : 0;
            break;
        default:
            r = NV_EINVAL;
        }
    }
    Leave(c);
    return r;
}

void GWP_SetTraceUser(int word)
{
    g_traceUser.store(word, std::memory_order_relaxed);
}

int GWP_GetTraceUser()
{
    return g_traceUser.load(std::memory_order_relaxed);
}

const char* GWP_TraceKindFrame()
{
    return GWP_TRACEMSG_FRAME_KIND;
}

const char* GWP_TraceKindReadCallback()
{
    return GWP_TRACEMSG_READCB_KIND;
}

// ---- traces -------------------------------------------------------------------------------

NV_RESULT GWP_TraceMessage_Frame(const GWP_CONTEXT* c, void* arg, int direction, const void* data, size_t len,
                                 const char* file, int line)
{
    // The part lives on this stack and points at the frame without copying it, so a handler must
    // copy whatever it wants to keep after the dispatch returns.
    GWP_TRACE_FRAME part;
    part.part.kind = GWP_TRACEMSG_FRAME_KIND;
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    part.part.next = top ? &top->part : nullptr;
    part.ctx = c;
    part.arg = arg;
    // WriteMessage passes 1 and ReadMessage 0.
    part.direction = direction;
    part.data = static_cast<const uint8_t*>(data);
    part.length = len;
    part.traceUser = GWP_GetTraceUser();
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &part.part, kTraceContext, "", file, line, kLevelFrame};
    NV_TraceDispatch(&msg);
    return NV_OK;
}

NV_RESULT GWP_TraceMessage_ReadCallback(const GWP_CONTEXT* c, void* arg, NV_RESULT error, const void* held,
                                        size_t heldLen, size_t needed, const char* file, int line)
{
    GWP_TRACE_READCB part;
    part.part.kind = GWP_TRACEMSG_READCB_KIND;
    NV_TRACE_CONTEXT* top = NV_TraceContextTop();
    part.part.next = top ? &top->part : nullptr;
    part.ctx = c;
    part.arg = arg;
    part.error = error;
    part.held = static_cast<const uint8_t*>(held);
    part.heldLen = heldLen;
    // From ReadMessage this is the size of the whole frame as the checker reported it, from
    // ReadRaw the size of the caller's buffer.
    part.needed = needed;
    part.traceUser = GWP_GetTraceUser();
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, &part.part, kTraceContext, "", file, line, kLevelReadFail};
    NV_TraceDispatch(&msg);
    return NV_OK;
}
