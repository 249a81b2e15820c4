// gwp.h - the framed message protocol: a context that turns a byte transport into messages.
//
// The user embeds a GWP_CONTEXT first in its own record, sets it up with a mode character and
// options, plugs in its transport (raw read, raw write) and, where its wire format differs from
// the library's signature frame, its own framing operations; then sends and receives whole
// messages. The message queues run mode '\' (GWP_MODE_FRAMED) with options 0: each queue plugs
// its raw read/write and, on mailslots, its own record checker, part builder and part joiner.
//
// Signature frame (GWP_FRAME): FE FF "[NV-GWP01]", the payload length in decimal, '[', the
// payload, ']'. Every length read from the wire is checked against the bytes held before
// anything behind it is read; a malformed frame gives 74 (NV_EBADMSG).
//
// Plugging in a transport and framing (all operations get the context and the `arg` the caller
// gave to GWP_Read / GWP_Write / GWP_Start, so a user can pass per-call data such as a control
// kind down to its builder, and find its own record from the context):
//   raw read      fill up to `room` bytes at `buf`, set *count; 0, 11 (nothing more now) or an
//                 error. A success with 0 bytes ends GWP_Read with 11.
//   raw write     write some of (data, len), set *count to the bytes taken; 0, 11 or an error.
//                 GWP_Write calls it until the output is empty; a short write is simply
//                 followed by another call for the rest.
//   frame checker look at the bytes held in the input: 0 and the frame description for a whole
//                 frame at the front; 11 with info->needed = the total number of bytes the input
//                 should hold before the next check (the reader then makes that much room and
//                 reads); 1401 when the bytes are not of its format; 74 when malformed.
//   frame builder append one frame (or several transport parts) for the payload to `out`.
//   extractor     copy the message of a checked frame into `dst` (fixed size: the caller's
//                 memory); set *msgLen to the full message length; 1402 when it did not fit.
//   payload encoder  build the payload for a message into `out` (plain copy, or tagged fields).
//
// Thread-safety: without a lock a context serves one reader and one writer at a time, the user
// serialises (the queues do, and run without a lock). GWP_SetLocking(ctx, 1) gives the context a
// lock: a mutex held while the context is inspected or changed and released around every raw
// read and raw write, and one busy flag for reading and one for writing, so that several readers
// (or writers) take turns; a waiter re-checks its flag at least every second.
//
// Extras of the interface, for users of the library beyond the queues: a word for the caller
// (GWP_SetUserValue), the wrap slot (GWP_SetWrapCallback), the largest accepted payload
// (GWP_SetMaxPayload), the registration and lookup of cipher nodes, a vector append to the send
// buffer and the state queries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gwp_buffer.h"
#include "nv_result.h"
#include "nv_trace.h"

enum : uint32_t { GWP_MAGIC = 0x50574740 };  // "@GWP" in memory

// Mode characters.
enum : uint8_t {
    GWP_MODE_RAW = 'Z',        // 90: bytes pass through
    GWP_MODE_FRAMED = '\\',    // 92: signature frame, the message as payload
    GWP_MODE_META = '^',       // 94: signature frame, tagged-field payload
    GWP_MODE_HANDSHAKE = '`',  // 96
    GWP_MODE_HANDSHAKE_B = 'b',
    GWP_MODE_HANDSHAKE_D = 'd',
};

// Library results besides the NV_RESULT codes.
enum : NV_RESULT {
    GWP_ENOSIGNATURE = 1401,  // bytes do not begin with the signature
    GWP_ETRUNCATED = 1402,    // message cut to the caller's buffer
    GWP_ETOOBIG = 1403,       // message kept (did not fit), or does not fit the framing
    GWP_ENOCOMMON = 1404,     // handshake: no common protocol or cipher
    GWP_ENOTREADY = 1405,     // the context has not been made ready (GWP_Start)
    GWP_EHANDSHAKE = 1406,    // handshake round ended without a data message (on request)
    GWP_EDECLINED = 1602,     // cipher node declines this message
};

// Option word of GWP_Setup.
enum : unsigned {
    GWP_OPT_READ_STYLE = 0x00FF,  // raw mode: 5 fill the buffer, 6 return after the first bytes
    GWP_OPT_MID = 0x0F00,
    GWP_OPT_ROLE = 0xF000,
    GWP_ROLE_ACTIVE = 0x3000,
    GWP_ROLE_PASSIVE = 0x5000,
};

// Flags of GWP_Read.
enum : unsigned {
    GWP_READ_PEEK = 0x1,       // leave the frame in the input
    GWP_READ_KEEP = 0x2,       // a message that does not fit is kept (1403) instead of cut
    GWP_READ_HANDSHAKE = 0x4,  // return 1406 after a frame with only handshake fields
};

// Flags of GWP_Start.
enum : unsigned {
    GWP_START_OFFER = 0x1,   // grave-accent mode: send our offer
    GWP_START_LEGACY = 0x2,  // send the legacy handshake
};

enum : uint32_t { GWP_MAX_PAYLOAD_DEFAULT = 4194304 };
enum : size_t { GWP_SIGNATURE_LEN = 12 };
extern const uint8_t GWP_SIGNATURE[GWP_SIGNATURE_LEN];  // FE FF "[NV-GWP01]"

struct GWP_CONTEXT;
struct GWP_LOCK;  // the optional lock of a context (GWP_SetLocking)

// Where a checked frame lies in the input bytes.
struct GWP_FRAMEINFO {
    size_t frameLen;       // bytes of the whole frame, from the first byte held
    size_t payloadOffset;  // payload position inside the frame
    size_t payloadLen;
    size_t needed;         // with 11: total bytes the input should hold
};

typedef NV_RESULT (*GWP_READ_FN)(GWP_CONTEXT* ctx, void* arg, size_t* count, void* buf, size_t room);
typedef NV_RESULT (*GWP_WRITE_FN)(GWP_CONTEXT* ctx, void* arg, size_t* count, const void* data, size_t len);
typedef NV_RESULT (*GWP_FRAME_FN)(GWP_CONTEXT* ctx, void* arg, GWP_FRAMEINFO* info, const uint8_t* data,
                                  size_t len);
typedef NV_RESULT (*GWP_BUILD_FN)(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const uint8_t* payload,
                                  size_t len);
typedef NV_RESULT (*GWP_EXTRACT_FN)(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER* userFields,
                                    size_t* msgLen, const GWP_FRAMEINFO* info, const uint8_t* frame);
typedef NV_RESULT (*GWP_WRAP_FN)(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const void* msg, size_t len,
                                 const GWP_BUFFER* userFields, const GWP_BUFFER* extra);

// A message cipher, registered in a context and negotiated in the handshake. The node belongs to
// whoever registered it; the context calls `release` when it drops the node.
struct GWP_CIPHERNODE {
    const char* name;  // exchanged in "msgcripto"
    GWP_CIPHERNODE* next;
    uint32_t options;  // GWP_CIPHER_DECIPHERS | GWP_CIPHER_ENCIPHERS
    NV_RESULT (*prepare)(GWP_CIPHERNODE* node, GWP_CONTEXT* ctx);
    NV_RESULT (*addFields)(GWP_CIPHERNODE* node, GWP_BUFFER* handshake);
    // Answer the peer's handshake into `out`; 11 asks for the answer to be sent.
    NV_RESULT (*process)(GWP_CIPHERNODE* node, GWP_CONTEXT* ctx, const GWP_BUFFER* in, GWP_BUFFER* out);
    NV_RESULT (*decipher)(GWP_CIPHERNODE* node, GWP_BUFFER* dst, const uint8_t* data, size_t len, uint64_t counter);
    NV_RESULT (*encipher)(GWP_CIPHERNODE* node, GWP_BUFFER* dst, const uint8_t* data, size_t len, uint64_t counter);
    void (*release)(GWP_CIPHERNODE* node);
};
enum : uint32_t { GWP_CIPHER_DECIPHERS = 0x1, GWP_CIPHER_ENCIPHERS = 0x2 };

// All fields zero before GWP_Setup.
struct GWP_CONTEXT {
    uint32_t magic;
    // Operation slots, in this order.
    GWP_READ_FN rawRead;
    GWP_WRITE_FN rawWrite;
    GWP_FRAME_FN frameCheck;
    GWP_BUILD_FN frameBuild;
    GWP_EXTRACT_FN frameExtract;
    GWP_WRAP_FN payloadEncode;
    GWP_LOCK* lock;           // null: no lock (the default)
    GWP_CIPHERNODE* cipher;   // active cipher node, or null
    GWP_CIPHERNODE* nodes;    // registered nodes, in registration order
    int32_t userValue;        // the caller's word (GWP_SetUserValue)
    uint32_t maxPayload;      // largest payload accepted in a received frame
    size_t handshakePending;  // bytes of a handshake message still to be written
    GWP_BUFFER in;            // raw bytes received
    GWP_BUFFER decoded;       // deciphered payload
    GWP_BUFFER out;           // frames waiting to be written
    GWP_BUFFER scratch;       // payload being built
    GWP_BUFFER hsIn;          // handshake fields received
    GWP_BUFFER hsOut;         // handshake fields to send
    uint64_t received;        // messages received
    uint64_t sent;            // messages sent
    uint8_t mode;
    uint8_t state;            // 1 set up, 2 ready
    uint8_t readStyle;        // option bits 0-7
    uint8_t optionMid;        // option bits 8-11, shifted down
    uint16_t role;            // option bits 12-15: 0, GWP_ROLE_ACTIVE, GWP_ROLE_PASSIVE
    uint32_t flags;           // GWP_CTX_OFFER_SENT, ...
};
enum : uint32_t {
    GWP_CTX_OFFER_SENT = 0x1,
    GWP_CTX_RX_CONTENT = 0x100,  // the frame being read carried a message or user fields
    GWP_CTX_HS_DONE = 0x200,     // the peer's handshake was processed
};

// Context life.
NV_RESULT GWP_Setup(GWP_CONTEXT* ctx, int mode, unsigned options);
NV_RESULT GWP_SetReadCallback(GWP_CONTEXT* ctx, GWP_READ_FN fn);
NV_RESULT GWP_SetWriteCallback(GWP_CONTEXT* ctx, GWP_WRITE_FN fn);
NV_RESULT GWP_SetFrameCallback(GWP_CONTEXT* ctx, GWP_FRAME_FN fn);
NV_RESULT GWP_SetDecodeCallback(GWP_CONTEXT* ctx, GWP_EXTRACT_FN fn);
NV_RESULT GWP_SetEncodeCallback(GWP_CONTEXT* ctx, GWP_BUILD_FN fn);
// Switches the input, output and scratch buffers to wiping (secure != 0) or plain storage.
NV_RESULT GWP_SetSecureBuffers(GWP_CONTEXT* ctx, int secure);
NV_RESULT GWP_Start(GWP_CONTEXT* ctx, void* arg, unsigned flags);
// Frees the buffers, drops every cipher node (calling its release) and zeroes the context.
NV_RESULT GWP_Release(GWP_CONTEXT* ctx);
// Drops the registered node of that name: 0, or 2 when there is none.
NV_RESULT GWP_CipherNodeRemove(GWP_CONTEXT* ctx, const char* name);

// ---- Extras ---------------------------------------------------------------------------------
// The setters and GWP_SetLocking answer 22 for a null context or one without the magic; call
// them between GWP_Setup and the first use (a repeated GWP_Setup keeps what they set).

// The caller's word: stored (0 or 22) / read back (0 for a bad context).
NV_RESULT GWP_SetUserValue(GWP_CONTEXT* ctx, int value);
int GWP_GetUserValue(const GWP_CONTEXT* ctx);
// The wrap slot: builds the payload of an outgoing message before the frame builder.
NV_RESULT GWP_SetWrapCallback(GWP_CONTEXT* ctx, GWP_WRAP_FN fn);
// The largest payload accepted in a received frame (and built into a sent one).
NV_RESULT GWP_SetMaxPayload(GWP_CONTEXT* ctx, uint32_t maxPayload);
// 1: gives the context its lock (12 without memory, else the runtime's error; nothing stays
// allocated on failure; 0 when it already has one). 0: destroys the lock (22 when its mutex or
// condition variable could not be destroyed; the pointer is cleared in every case). Not while
// another thread uses the context.
NV_RESULT GWP_SetLocking(GWP_CONTEXT* ctx, int on);

// Registers a node at the end of the list and clears its link: 0, 17 when a node of the same
// name (exact comparison) is registered, 22 for a bad context or a node without a name. The
// node stays the caller's; the context calls its release when it drops it.
NV_RESULT GWP_CipherNodeAdd(GWP_CONTEXT* ctx, GWP_CIPHERNODE* node);
// The registered node of that name, or null.
GWP_CIPHERNODE* GWP_CipherNodeFind(const GWP_CONTEXT* ctx, const char* name);
// Drops every node from the head on, calling each release.
NV_RESULT GWP_CipherNodeRemoveAll(GWP_CONTEXT* ctx);

// Appends all pieces to the send buffer after one reservation; *count gets the bytes added (0
// on failure). 0, 12 (no memory), 105 (fixed-size buffer full), 22 (bad context, or a piece
// with a length and no data).
NV_RESULT GWP_SendAppendV(GWP_CONTEXT* ctx, size_t* count, const GWP_IOVEC* pieces, size_t n);

// 100 for null; 0 for a context never set up (magic and state 0); 1 set up, 2 ready; 100 for
// anything else.
int GWP_GetState(const GWP_CONTEXT* ctx);
// Whether the messages sent are enciphered: 22 (bad context), 1405 (not ready), 0 with *flag:
// 0 in modes 'Z', '\' and 'd'; in '^', '`' and 'b' 1 when the selected node enciphers.
NV_RESULT GWP_IsEncrypting(GWP_CONTEXT* ctx, int* flag);

// A process-wide word carried by every later trace record of the library. Set it before the
// first trace (no lock).
void GWP_SetTraceUser(int word);
int GWP_GetTraceUser();

// One message. `mustBeZero` must be 0. *count gets the message length.
NV_RESULT GWP_Write(GWP_CONTEXT* ctx, void* arg, size_t* count, const void* msg, size_t len,
                    const GWP_BUFFER* userFields, int mustBeZero);
// One message into (buf, size); *len gets the bytes delivered (with 1403 the full message
// length). userFields, when given, receives the sender's "u" list (tagged-field modes).
NV_RESULT GWP_Read(GWP_CONTEXT* ctx, void* arg, size_t* len, void* buf, size_t size, GWP_BUFFER* userFields,
                   unsigned flags);

// Default operations, for users that wrap or reuse them.
NV_RESULT GWP_FrameCheck(GWP_CONTEXT* ctx, void* arg, GWP_FRAMEINFO* info, const uint8_t* data, size_t len);
NV_RESULT GWP_FrameBuild(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const uint8_t* payload, size_t len);
NV_RESULT GWP_FrameExtract(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER* userFields, size_t* msgLen,
                           const GWP_FRAMEINFO* info, const uint8_t* frame);
NV_RESULT GWP_MetaExtract(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* dst, GWP_BUFFER* userFields, size_t* msgLen,
                          const GWP_FRAMEINFO* info, const uint8_t* frame);
NV_RESULT GWP_PayloadCopy(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const void* msg, size_t len,
                          const GWP_BUFFER* userFields, const GWP_BUFFER* extra);
NV_RESULT GWP_MetaEncode(GWP_CONTEXT* ctx, void* arg, GWP_BUFFER* out, const void* msg, size_t len,
                         const GWP_BUFFER* userFields, const GWP_BUFFER* extra);

// Trace records. The frame part carries the frame's bytes: a handler that renders it must mask
// them (they may hold card data).
extern const char GWP_TRACEMSG_FRAME_KIND[];     // "GWP_TraceMessage_Frame"
extern const char GWP_TRACEMSG_READCB_KIND[];    // "GWP_TraceMessage_ReadCallback"
// The kinds as functions, for users that look them up by call.
const char* GWP_TraceKindFrame();
const char* GWP_TraceKindReadCallback();
struct GWP_TRACE_FRAME {
    NV_TRACE_PART part;
    const GWP_CONTEXT* ctx;
    void* arg;
    int direction;  // 0 received, 1 sent
    const uint8_t* data;
    size_t length;
    int traceUser;  // GWP_SetTraceUser
};
struct GWP_TRACE_READCB {
    NV_TRACE_PART part;
    const GWP_CONTEXT* ctx;
    void* arg;
    NV_RESULT error;
    const uint8_t* held;
    size_t heldLen;
    size_t needed;
    int traceUser;  // GWP_SetTraceUser
};
NV_RESULT GWP_TraceMessage_Frame(const GWP_CONTEXT* ctx, void* arg, int direction, const void* data, size_t len,
                                 const char* file, int line);
NV_RESULT GWP_TraceMessage_ReadCallback(const GWP_CONTEXT* ctx, void* arg, NV_RESULT error, const void* held,
                                        size_t heldLen, size_t needed, const char* file, int line);
