// host_sim.h - the communication driver and the acquirer's host in one simulator, for tests and
// demos.
//
// The driver and the host are outside the system; this simulator plays them exactly as far as
// the module relies on them (libcomdrivers.h, intercom.h):
//   - per network it creates the driver's receive queue "Tarvo/Drivers/TX-<n>" (the module opens
//     it and writes its frames) and opens the module's queue "Tarvo/Drivers/RX-<n>" (retrying
//     until the module has created it) to write the answers; <n> is the network (the module id)
//     in base 36; both queues framed mailslots (flags 65);
//   - control messages: a 4096 from the module is answered with 8192; after opening the module's
//     queue the simulator sends 4096 itself;
//   - a frame is a kind byte (bit 7: the ISO message is scrambled with the host scrambler of the
//     installation), an 8-character routing field and the ISO message; the whole frame is
//     enciphered with the payload cipher keyed like the module: "etc/ipccipher.key" of the
//     installation and the value of the variable it names, from the simulator's environment.
//     The host scrambler constants come from "etc/scramblers.key" (only needed for scrambled
//     frames);
//   - the ISO message: an optional 3-byte header (absent when the first three bytes are ASCII
//     digits), the 4-digit MTI, the bitmap as 16 or 32 upper-case hexadecimal characters (bit 1:
//     a secondary bitmap follows) and the fields in bit order, all ASCII; the lengths and kinds of
//     the fields are those of layout L0503 (a table here, kept small on purpose), or of the bank
//     module's layout (no header; its own field table, bits 5 and 6 undefined);
//   - answers follow a script of rules (below): approve, decline with a code, stay silent, answer
//     late, answer more than once.
//
// Queues live in the platform's endpoint directory (nv_ipc.h, "tmp/ipc" relative to the current
// directory); the caller makes the installation's base directory current first.
//
// Thread-safety: a HostSim is used by one thread at a time (Interrupt excepted); the codec and
// script functions are reentrant.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ipc_cipher.h"
#include "nv_msgqueue.h"
#include "nv_result.h"
#include "scramblers.h"

namespace hostsim {

inline constexpr unsigned kQueueFlags = 65;
inline constexpr char kDefaultKeyFile[] = "etc/ipccipher.key";
inline constexpr char kDefaultScramblerFile[] = "etc/scramblers.key";
inline constexpr unsigned kOpenRetryMs = 50;
inline constexpr unsigned kReopenWaitMs = 2000;  // for the module's queue after a failed send
inline constexpr size_t kMaxFrame = 65536;
inline constexpr size_t kFrameHead = 9;
inline constexpr size_t kRoutingSize = 8;
inline constexpr uint8_t kScrambledBit = 0x80;

// ----- ISO 8583 fields of layout L0503 ---------------------------------------------------------

enum class FieldKind : uint8_t { Fixed = 1, LLVar = 2, LLLVar = 3 };  // the date/time kinds travel as Fixed
enum class DataType : uint8_t { Binary = 1, Numeric, Alpha, AlphaNumeric, AnyPrintable, Track };

struct FieldDef {
    int bit = 0;
    FieldKind kind = FieldKind::Fixed;
    DataType type = DataType::AnyPrintable;
    int max = 0;  // characters; bits for Binary
};

// The layouts the codec speaks.
enum class Layout { L0503, Bank };

// The definition of a bit (1..128) in the layout; bit 0, above 128 or a bit the layout does not
// define gives a definition with bit 0.
FieldDef FieldDefinition(int bit, Layout layout = Layout::L0503);
// Characters of a field of a fixed kind on the wire (Binary: max / 8 * 2 hexadecimal characters).
size_t FixedWireLength(const FieldDef& def);

struct IsoMessage {
    std::string header;             // 0 or 3 bytes
    std::string mti;                // 4 digits
    std::map<int, std::string> fields;  // bit (2..128) -> the value as it travels, without its
                                        // length prefix (Binary: the hexadecimal text)
};

// Splits a message. False with a one-line reason for: shorter than an MTI and bitmap, an MTI
// that is not 4 digits, a bitmap that is not hexadecimal, a bad or oversized length prefix, a
// field running past the end, or bytes left after the last field; in the bank layout also a bit
// it does not define. The bank layout never has a header.
bool ParseIso(const uint8_t* data, size_t length, IsoMessage* out, std::string* why,
              Layout layout = Layout::L0503);
// Header, MTI, the 32-character bitmap (bit 1 always set) and the fields in bit order. A value of
// a fixed field shorter than its length is filled as the module fills it (Numeric: '0' on the
// left; Track: '0' on the right; others: blanks on the right). False with a reason for a value
// too long, a character outside its data type, or an MTI that is not 4 digits.
bool BuildIso(const IsoMessage& message, std::string* out, std::string* why, Layout layout = Layout::L0503);
// "0200" + 10 = "0210"; empty when the MTI is not 4 digits or would pass 9999.
std::string AnswerMti(const std::string& requestMti);
// "3,4,7,11" (bits present, bit 1 left out).
std::string BitList(const IsoMessage& message);

// ----- frames ----------------------------------------------------------------------------------

struct Frame {
    uint8_t kind = 0;           // as on the wire (bit 7 included)
    std::string routing;        // 8 characters
    std::vector<uint8_t> iso;   // plain (unscrambled)
};

// ----- the script ------------------------------------------------------------------------------

enum class Action { Approve, Decline, Silent };

// One rule, written "MTI ACTION [options]" (see tools/README.md):
//   MTI      4 digits, or "*" for any request
//   ACTION   approve | decline CODE | silent | late MS (approve, late) | twice (approve, twice)
//   options  late=MS  copies=N  twice  times=N  proc=NNNNNN  match=BIT:VALUE  set=BIT:VALUE  unset=BIT
//            kind=N (0-127)  mti=NNNN (the answer's MTI instead of the request's + 10)
//            scramble  plain  probe | probe=MS (after the answer, or after the
//            request when silent, the host's own 0600 about the transaction, MS later)
//            probe-ref (the probe also carries, as bit 127, the host reference of the answer)
// In values, %HH stands for the byte HH (so that blanks and '%' can be written).
struct Rule {
    std::string mti = "*";
    std::string processingCode;  // empty: any
    std::vector<std::pair<int, std::string>> match;  // fields the request must carry with these values
    Action action = Action::Approve;
    std::string code = "00";     // bit 39 of the answer
    int delayMs = 0;
    int copies = 1;
    int times = -1;              // uses left; -1 without limit
    std::vector<std::pair<int, std::string>> set;
    std::vector<int> unset;
    int kind = -1;               // answer kind (bits 0-6); -1: the request's
    std::string answerMti;       // the answer's MTI; empty: the request's + 10
    int scramble = -1;           // 1 scrambled, 0 plain, -1 as the request came
    int probeDelayMs = -1;       // a probe 0600 follows, this late (-1: none)
    bool probeReference = false; // the probe carries the answer's bit 127 (when it has one)
    std::string text;            // the rule as written
};

bool ParseRule(const std::string& text, Rule* out, std::string* why);
// An MTI as rules and options name it: 4 digits.
bool IsMti(const std::string& text);

// An answer to send: the ISO message and how to send it.
struct Answer {
    IsoMessage message;
    uint8_t kind = 0;            // bit 7 included
    std::string routing;
    int delayMs = 0;
    int copies = 1;
};

struct Decision {
    bool silent = false;
    bool matched = false;        // false: the default rule answered
    std::string rule;            // the rule's text
    Answer answer;
    bool probe = false;          // the rule asks for a probe: probeMessage, with its delay
    Answer probeMessage;
};

// ----- the host's probe 0600 -------------------------------------------------------------------

// The transaction a probe asks about: its establishment (bit 42), NSU, date MMDD and terminal.
struct ProbeTarget {
    std::string establishment;
    std::string nsu;
    std::string mmdd;
    std::string terminal;
    std::string reference;  // the host reference the answer carried (bit 127); empty: no bit 127
};
// The transaction a request names: for a reversal (bit 90 present) the original it undoes (bit 90
// characters 4-9 and 10-13), else the request itself (bits 11 and 13); bits 41 and 42 of the
// request.
ProbeTarget ProbeTargetOf(const IsoMessage& request);
// "ESTABLISHMENT:NSU:MMDD[:TERMINAL[:REFERENCE]]" (15 characters, 1 to 9 digits, 4 digits, up to 8
// characters, 1 to 9 digits; TERMINAL may be empty before a REFERENCE). False with a reason.
bool ParseProbeTarget(const std::string& text, ProbeTarget* out, std::string* why);
// The host's 0600 about the target: no header; bits 3 "000000", 7 (now, MMDDhhmmss), 11 (the
// host's own trace number, advanced), 12 (now), 13 the target's date, 41, 42 and 125 the target's
// NSU, 127 the target's host reference when it has one; frame kind 0, routing "00" + the NSU's
// last six digits.
Answer BuildProbe(const ProbeTarget& target, uint32_t* trace);
// What the module's answer code (bit 39 of its 0610) says of the probed transaction, in the
// layout's terms: "80" not in its log; "09" sent, the host's answer awaited; "77" approved, the
// terminal's confirmation awaited; "86" (bank: "78") undone, not confirmed or failed: it does not
// stand; L0503 "05" undone (a partial voucher approval), "78" cancelled; any other code is the
// one the host answered the transaction with ("00": approved and confirmed; of the bank module
// also a sale a cancellation marked since, which it answers with the sale's own code).
std::string ProbeAnswerMeaning(const std::string& code, Layout layout);

// The tables a table load hands out (--tables): a version (10 characters) and blocks of records
// {table id, data}. File: the version on the first line, then a record a line, "ID DATA" (ID the
// decimal table id, one blank, the data with %HH escapes), a line "--" between blocks; blank
// lines and lines starting with '#' skipped.
struct TableRecord {
    int id = 0;
    std::string data;
};
struct TableSet {
    std::string version;
    std::vector<std::vector<TableRecord>> blocks;
};
bool LoadTableFile(const std::string& path, TableSet* out, std::string* why);
// Bit 48 of block index (0-based) of the set: "IN", 'F' on the last block else a blank, the
// sequence "%03d" (index + 1), the version, then the records {id "%02d", length "%03d", data}.
std::string TableBlock(const TableSet& set, size_t index);

class Script {
public:
    // Adds a rule at the end. False with a reason when it does not parse.
    bool AddRule(const std::string& text, std::string* why);
    // Appends a rule already parsed (its text is what the answer lines show).
    void AddRule(const Rule& rule) { rules_.push_back(rule); }
    // One rule a line; blank lines and lines starting with '#' are skipped.
    bool LoadFile(const std::string& path, std::string* why);
    // The rule used when none matches (approve unless set).
    bool SetDefault(const std::string& text, std::string* why);
    // The first rule that matches the request (MTI, processing code, match= fields) and has uses
    // left answers; a use is taken from it. In the bank layout the confirmations (0202, 9202,
    // 9002, 9820) get no answer unless a rule names their MTI.
    Decision Decide(const IsoMessage& request, const Frame& frame);
    // The layout of the answers (L0503 unless set).
    void SetLayout(Layout layout) { layout_ = layout; }
    size_t RuleCount() const { return rules_.size(); }
    // With tables, an approved 0800 whose bit 48 starts "LG" gets "LG" + version + indicator
    // ('S', or 'N' with newTables false) and starts the blocks again; one whose bit 48 starts
    // "INA" gets the next block (none after the last: the blocks start again).
    void SetTables(const TableSet& tables, bool newTables);

private:
    void AddTableAnswer(const IsoMessage& request, Answer* answer);

    std::vector<Rule> rules_;
    Rule default_;
    Layout layout_ = Layout::L0503;
    uint32_t reference_ = 0;
    uint32_t probeTrace_ = 0;
    bool haveTables_ = false;
    bool newTables_ = true;
    TableSet tables_;
    size_t nextBlock_ = 0;
};

// The answer of a rule: MTI + 10; the request's header and routing; the request's bits 3, 4, 7,
// 11, 12, 13, 32, 41, 42, 49, 70 and 90 echoed (12 and 13 from the local time when absent);
// bit 39 the rule's code; for an approval ("00") also bit 38 (authorisation code) for the MTIs
// 0100, 0200, 0220 and 9200, bit 127 (host reference, 9 digits) and, for 0100, 0200 and 0220,
// bit 62 with a receipt ('F' and 120 characters) - never in the bank layout, whose approvals carry
// bit 62 only when the rule sets it; then the rule's set= and unset=. reference is the host
// reference counter (advanced).
Answer BuildAnswer(const IsoMessage& request, const Frame& frame, const Rule& rule, uint32_t* reference,
                   Layout layout = Layout::L0503);
// The bank module's confirmations, which its host never answers.
bool IsBankConfirmation(const std::string& mti);

// ----- the simulator ---------------------------------------------------------------------------

struct Config {
    int network = 0;
    std::string keyFile;        // empty: kDefaultKeyFile
    std::string scramblerFile;  // empty: kDefaultScramblerFile
};

enum class EventKind {
    Frame,          // data: the deciphered frame (ISO part still scrambled when bit 7 is set)
    ControlRequest, // the module sent 4096 (answered with 8192 when the answer queue is open)
    ControlAnswer,  // the module sent 8192
    Malformed,      // a malformed part sequence was discarded
    TooLong,        // a message longer than kMaxFrame was dropped
};

struct Event {
    EventKind kind = EventKind::Frame;
    std::vector<uint8_t> data;
};

class HostSim {
public:
    HostSim() = default;
    ~HostSim();
    HostSim(const HostSim&) = delete;
    HostSim& operator=(const HostSim&) = delete;

    // Loads the key file and the key variable, derives the key table, reads the scrambler
    // constants when their file is there, and creates the driver's receive queue. 0; the key
    // file's failure (2, 13, 27, 74); 304 without the key variable; 22 for a short key value or
    // a network outside 0..65535; or the queue's failure. why gets a one-line reason.
    NV_RESULT Start(const Config& config, std::string* why);

    // Opens the module's queue, retrying every kOpenRetryMs for up to timeoutMs (negative:
    // without end), then sends 4096. 0, 110 on time-out, 4 after Interrupt, or the failure.
    NV_RESULT OpenAnswerQueue(int timeoutMs);

    // Waits up to timeoutMs (negative: without end) for the next event: 0, 110, 4 after
    // Interrupt, or the queue's failure.
    NV_RESULT Receive(Event* out, int timeoutMs);

    // Unscrambles a received frame. False with a reason (shorter than the head, scrambled without
    // scrambler constants).
    bool Decode(const std::vector<uint8_t>& deciphered, Frame* out, std::string* why) const;

    // Builds a frame (scrambled when kind has bit 7), enciphers it and writes it into the
    // module's queue (opened first when needed). A write that fails (the module stopped or was
    // restarted) closes the queue, opens it again (waiting up to kReopenWaitMs) and writes once
    // more. 0 or the failure.
    NV_RESULT SendFrame(uint8_t kind, const std::string& routing, const std::string& iso);
    // Enciphers a copy of the bytes and writes them as one message; SendPlain writes them as they are.
    NV_RESULT SendEnciphered(const void* data, size_t length);
    NV_RESULT SendPlain(const void* data, size_t length);

    // Closes the module's queue and opens it again as OpenAnswerQueue does.
    NV_RESULT ReopenAnswerQueue(int timeoutMs);

    // Makes a waiting or the next Receive / OpenAnswerQueue return 4 (any thread, signal handlers
    // included).
    void Interrupt();

    bool HasScramblers() const { return haveScramblers_; }
    bool HasAnswerQueue() const { return answer_ != nullptr; }
    const char* ReceiveQueueName() const { return receiveName_; }
    const char* AnswerQueueName() const { return answerName_; }
    void Cipher(void* data, size_t length) const;

private:
    Config config_;
    uint8_t table_[kIpcKeyTableSize] = {};
    ScramblerConstants scramblers_ = {};
    bool haveScramblers_ = false;
    NV_MSGQUEUE* receive_ = nullptr;  // created here: the module writes its frames
    NV_MSGQUEUE* answer_ = nullptr;   // opened here: the module reads our frames
    char receiveName_[40] = {};
    char answerName_[40] = {};
    std::atomic<int> interrupted_{0};
    std::vector<uint8_t> buffer_;
};

// Bytes outside printable ASCII, '"' and '\' as \xNN, in quotes.
std::string Quote(const std::string& bytes);

}  // namespace hostsim
