// core_sim.h - the server core's side of one module's POS queues, for tests and demos.
//
// The server core is outside the system; this simulator plays it exactly as far as the module
// relies on it (server_core.h):
//   - it creates the module's output queue "Tarvo/queues/pdvrd.<id>" and reads the replies from
//     it: a u16 little-endian terminal number, then the reply;
//   - it opens the module's input queue "Tarvo/queues/pdvwr.<id>" (retrying until the module has
//     created it) and writes requests into it: the 30-byte header, then NUL-terminated fields;
//   - every queue message is enciphered as a whole with the payload cipher, keyed from the same
//     two sources as the module: the key file "etc/ipccipher.key" of the installation (variable
//     name and key material) and the value of that variable in the simulator's environment;
//   - control messages: a 4096 from the module is answered with 8192 (unless switched off); the
//     simulator can send a 4096 itself and sees the module's 8192, which the queue layer hides
//     from ordinary readers.
// Both queue formats are spoken: framed mailslots (flags 65) and, for modules of the "legado"
// build kind, the legacy format (created with 3; opened with 5; no control messages).
//
// The queues live in the platform's endpoint directory (nv_ipc.h: "tmp/ipc" relative to the
// current directory); the caller makes the installation's base directory current first, as the
// module does. The key file path is relative to it too unless given.
//
// Also here: building requests, decoding replies into header fields and reply items, their text
// form (the program's output), and the company record "config/<code>.cnf" for test trees.
//
// Thread-safety: a CoreSim is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc_cipher.h"
#include "nv_msgqueue.h"
#include "nv_result.h"
#include "server_core.h"

namespace coresim {

inline constexpr unsigned kFramedFlags = 65;
inline constexpr unsigned kLegacyCreateFlags = 3;
inline constexpr unsigned kLegacyOpenFlags = 5;
inline constexpr char kDefaultKeyFile[] = "etc/ipccipher.key";
inline constexpr unsigned kOpenRetryMs = 50;
inline constexpr size_t kMaxMessage = 65536 + 2;
// The company of a tree tarvo_install makes and of tarvo_core_sim's requests when neither is told
// another, so that the two programs' defaults meet.
inline constexpr char kDefaultProgramCompany[] = "DEMO0001";

// ----- requests ----------------------------------------------------------------------------

// Header of a request (PosMessage, 30 bytes). Texts are cut or blank-padded to their widths.
struct RequestHeader {
    uint16_t version = 768;
    uint8_t type = 1;               // message type: 1 transaction request, 2 undo, 128.. confirmations
    uint8_t code = 1;               // transaction code: 1 open, 2 close, 17 typed credit sale, ...
    std::string terminalId = "TERM0001";   // 8 characters
    std::string terminalNumber = "001";    // 3 characters
    uint8_t nid = 1;
    uint16_t reference = 0;
    std::string company = "EMPRESA1";      // 8 characters
};

inline constexpr size_t kHeaderSize = 30;

// Header, then each field as a text and a NUL byte; bytes 28-29 hold the variable part's length.
std::vector<uint8_t> BuildRequest(const RequestHeader& header, const std::vector<std::string>& fields);

// ----- replies -----------------------------------------------------------------------------

// A short item {length byte, tag, data}, or a long one {1, 'X', 16-bit LE length L, L bytes}.
// A long item whose bytes begin with the record code "R21" or "R11" is shown by that code with
// the rest as its data; any other long item is the 'X' record (code "X") with all its bytes as
// data (a long item of another tag then begins with that tag).
struct ReplyItem {
    uint8_t length = 0;  // the length byte (tag plus data); 0 for a long item
    char tag = 0;        // 'X' for a long item
    std::string data;
    bool longForm = false;
    size_t longLength = 0;  // L of a long item
    std::string code;       // a long item's record code: "R21", "R11" or "X"
};

struct DecodedReply {
    uint16_t prefix = 0;             // terminal number of the queue record
    size_t length = 0;               // bytes of the reply (without the prefix)
    bool shortHeader = false;        // fewer than 30 bytes: header fields only as far as present
    uint16_t version = 0;
    uint8_t result = 0;
    uint8_t code = 0;
    std::string terminalId;
    std::string terminalNumber;
    uint8_t nid = 0;
    uint16_t reference = 0;
    std::string company;
    uint16_t variableLength = 0;
    std::vector<ReplyItem> items;
    bool itemsTruncated = false;     // an item ran past the end of the reply
};

// Decodes a deciphered queue record (prefix + reply). False when it is shorter than the prefix.
bool DecodeReply(const uint8_t* record, size_t length, DecodedReply* out);

// Text form, one line each:
//   reply prefix=<n> length=<n>
//     header version=<n> result=<n> code=<n> terminal-id="<t>" terminal-number="<t>" nid=<n>
//            reference=<n> company="<t>" variable-length=<n>            (one line)
//     item tag=<c> length=<n> data="<text>"
//     item code=<R21|R11|X> long-length=<n> data="<text>"       (a long item)
// Bytes outside printable ASCII, '"' and '\' are written as \xNN.
std::string FormatReply(const DecodedReply& reply);
std::string Quote(const std::string& bytes);

// What a reply says in short, from its items: the answer code (the first 2 characters of the 'H'
// item), the display text ('D'), and, where the reply carries them, the host reference (the 'H'
// item's characters 12-20), the authorisation code (36-41; none when all '0'), the transaction's
// log date MMDD and NSU (the 'Z' item's first 10 characters) and the module id (its last 2). A
// field the reply does not carry stays empty.
struct ReplySummary {
    std::string code;
    std::string text;
    std::string reference;
    std::string authorisation;
    std::string date;
    std::string nsu;
    std::string module;
};
ReplySummary SummarizeReply(const DecodedReply& reply);
// "  answer code=\"<cc>\" text=\"<text>\"" and, when present, " reference=<n>
// authorisation=<a> date=<mmdd> nsu=<n>", then a line end; empty for a reply with neither a 'D'
// nor an 'H' item.
std::string FormatReplySummary(const ReplySummary& summary);

// A reply deciphered to a sane header: the whole header is there, its variable-part length is
// what follows it, and the record's terminal number is the header's (the module writes both).
// A reply that fails this was enciphered with another key.
bool IsSaneReply(const DecodedReply& reply);

// The reply answers the request (its bytes as sent): the same terminal id, terminal number, NID
// and reference word.
bool ReplyMatches(const DecodedReply& reply, const std::vector<uint8_t>& request);

// ----- operator messages -----------------------------------------------------------------------

struct OperatorMessage {
    std::string file;    // "tmp/arq_NNNN.msg"
    std::string module;  // the module's name (zero padding cut)
    std::string text;    // the text (zero padding cut)
    bool malformed = false;  // not a 264-byte record (module and text empty)
};

// Reads and removes the operator-message files "tmp/arq_0000.msg" to "tmp/arq_0099.msg" under
// the current directory, in number order, as the core does (which frees their numbers for the
// module). A file that is not a 264-byte record is removed too and reported as malformed.
std::vector<OperatorMessage> TakeOperatorMessages();

// "operator-message module=\"<name>\" text=\"<text>\"\n" (quoted as Quote does), or
// "operator-message malformed file=<file>\n".
std::string FormatOperatorMessage(const OperatorMessage& message);

// ----- the simulator -----------------------------------------------------------------------

struct Config {
    int moduleId = 0;
    bool legacy = false;
    std::string keyFile;        // empty: kDefaultKeyFile (relative to the current directory)
    bool answerControl = true;  // answer a 4096 from the module with 8192
};

enum class EventKind {
    Reply,          // data: the deciphered record (prefix + reply)
    ControlOpen,    // the module sent 4096
    ControlAnswer,  // the module sent 8192
    Malformed,      // a malformed part sequence was discarded
    TooLong,        // a record longer than kMaxMessage was dropped
};

struct Event {
    EventKind kind = EventKind::Reply;
    std::vector<uint8_t> data;
};

class CoreSim {
public:
    CoreSim() = default;
    ~CoreSim();
    CoreSim(const CoreSim&) = delete;
    CoreSim& operator=(const CoreSim&) = delete;

    // Loads the key file, reads the key variable, derives the key table and creates the output
    // queue. 0; the key file's failure (2, 13, 27, 74); 304 without the key variable; 22 for a
    // key value shorter than 20 characters or a bad module id; or the queue's failure (98 while
    // another reader holds the name). why gets a one-line reason (never a key value).
    NV_RESULT Start(const Config& config, std::string* why);

    // Opens the module's input queue, retrying every kOpenRetryMs until timeoutMs passes
    // (negative: without end). 0, 110 on time-out, or a failure other than "not there yet".
    NV_RESULT OpenModuleQueue(int timeoutMs);

    // Enciphers a copy and writes it into the module's input queue.
    NV_RESULT SendRequest(const void* data, size_t length);
    // Writes the bytes as they are (no cipher).
    NV_RESULT SendPlain(const void* data, size_t length);
    // Sends a control message (4096 or 8192); 38 in the legacy format.
    NV_RESULT SendControl(int code);

    // Waits up to timeoutMs (negative: without end) for the next event. 0 with *out filled, 110
    // on time-out, 4 when Interrupt() was called, or the queue's failure. A 4096 is answered
    // before it is returned (when configured).
    NV_RESULT Receive(Event* out, int timeoutMs);
    // Waits for the next reply, returning control events and discards on the way in *skipped
    // (may be null).
    NV_RESULT ReceiveReply(DecodedReply* out, int timeoutMs, std::vector<Event>* skipped);

    // Makes a waiting or the next Receive return 4 (from another thread or a signal handler: it
    // only sets a flag that the wait looks at every 100 ms).
    void Interrupt();

    // The core's queue goes away (its reader closes it) / the input queue handle is dropped.
    void CloseOutputQueue();
    void CloseModuleQueue();

    bool HasModuleQueue() const { return input_ != nullptr; }
    const char* OutputQueueName() const { return outputName_; }
    const char* InputQueueName() const { return inputName_; }

    // The payload cipher with this simulator's key table.
    void Cipher(void* data, size_t length) const;

private:
    Config config_;
    uint8_t table_[kIpcKeyTableSize] = {};
    bool keyed_ = false;
    NV_MSGQUEUE* output_ = nullptr;  // created here: the module writes, we read
    NV_MSGQUEUE* input_ = nullptr;   // opened here: we write, the module reads
    char outputName_[kPosQueueNameMax] = {};
    char inputName_[kPosQueueNameMax] = {};
    std::atomic<int> interrupted_{0};
    std::vector<uint8_t> buffer_;
};

// ----- company records -----------------------------------------------------------------------

// The establishment's header lines (the receipts' heading): a u16 count at 260, then the lines
// from 262, 50 bytes each, every one a NUL-terminated text. They share the room of the module
// blocks of ids 10 and above; where the count or a line covers the record's own module block, the
// header wins. A record without lines keeps that room as the blocks left it.
inline constexpr size_t kCompanyRecordHeaderCountOffset = 260;
inline constexpr size_t kCompanyRecordHeaderLinesOffset = 262;
inline constexpr size_t kCompanyRecordHeaderLineSize = 50;
inline constexpr size_t kCompanyRecordHeaderLinesMax = 8;
inline constexpr size_t kCompanyRecordFlagsOffset = 18;
inline constexpr size_t kCompanyRecordFlagsSize = 8;

// The answer time-out of a company record written here (tarvo_install's trees have it): after
// it a module gives up on the host's answer and replies "Servico indisp.".
inline constexpr uint16_t kDefaultAnswerTimeoutSeconds = 30;
// How long tarvo_core_sim waits for a reply unless told: longer than that time-out plus the
// module's one-second timer pass that notices it, so that a module without its host gets to
// give its own reply.
inline constexpr long kDefaultReplyWaitMs = (kDefaultAnswerTimeoutSeconds + 15) * 1000L;

struct CompanyRecord {
    std::string code;                  // 8 letters or digits
    uint16_t version = kCompanyRecordMinVersion;
    uint16_t answerTimeout = kDefaultAnswerTimeoutSeconds;  // seconds
    int moduleId = 0;
    std::string moduleBlock = "000000000000001";  // 15 characters of the module's block
    std::string preDatedLimit;         // up to 4 bytes at offset 88 (empty: zeros)
    int printerColumns = 40;           // offset 18: 8 hexadecimal characters, the count in bits 9-16
    std::string flags;                 // offset 18: the 8 characters as given (printerColumns unused)
    std::vector<std::string> headerLines;  // at most 8 lines of at most 49 characters
};

// The 688-byte record.
std::vector<uint8_t> BuildCompanyRecord(const CompanyRecord& record);
// Writes "config/<code>.cnf" under the current directory (creating config/ 0700), owner-only,
// through a temporary file and a rename. 0, 22 for a bad code or module id, flags that are not 8
// characters, header lines that do not fit, or the errno value.
NV_RESULT WriteCompanyRecord(const CompanyRecord& record);

}  // namespace coresim
