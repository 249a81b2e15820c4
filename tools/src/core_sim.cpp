// core_sim.cpp - the server core's side of the POS queues: keys, queues, requests, replies and
// company records.
#include "core_sim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gwp.h"
#include "gwp_buffer.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "sim_common.h"

namespace coresim {

using simcommon::LeftMs;
using simcommon::NowMs;

namespace {

// Plays the server core towards a POS module over two queues: requests go enciphered into the
// module's input queue, and replies come from an output queue created here. CoreSim::Start has to
// come first, as it loads the key table and builds both queue names; OpenModuleQueue then makes
// sending possible. Receive turns each queue message into an event, and ReceiveReply passes the
// deciphered bytes to DecodeReply, whose result the summary, check and format functions work on.
// Separate from the queues, operator message files are collected and removed, and company records
// are built and written under "config".
void PutText(uint8_t* out, size_t width, const std::string& text)
{
    // The blanks go in first, so "AB" in a width of 4 becomes "AB" and two blanks. Longer text is
    // cut, and no NUL is added.
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), text.size() < width ? text.size() : width);
}

void PutU16(uint8_t* out, uint16_t v)
{
    // Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
    out[0] = uint8_t(v & 0xFF);
    out[1] = uint8_t(v >> 8);
}

uint16_t GetU16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

}  // namespace

// ----- requests ------------------------------------------------------------------------------

std::vector<uint8_t> BuildRequest(const RequestHeader& h, const std::vector<std::string>& fields)
{
    // Starting from zeros matters: bytes 18 and 19 are not set below and go out as 0.
    std::vector<uint8_t> out(kHeaderSize, 0);
    PutU16(&out[0], h.version);
    out[2] = h.type;
    out[3] = h.code;
    PutText(&out[4], 8, h.terminalId);
    PutText(&out[12], 3, h.terminalNumber);
    out[15] = h.nid;
    PutU16(&out[16], h.reference);
    PutText(&out[20], 8, h.company);
    // Each field ends in a NUL, so an empty one still takes a byte: "12" and "" make a variable
    // part of 4 bytes.
    for (const std::string& f : fields) {
        out.insert(out.end(), f.begin(), f.end());
        out.push_back(0);
    }
    const size_t variable = out.size() - kHeaderSize;
    // The length field has 16 bits, so it stops at 65535 while the fields themselves are appended
    // whole.
    PutU16(&out[28], uint16_t(variable > 0xFFFF ? 0xFFFF : variable));
    return out;
}

// ----- replies -------------------------------------------------------------------------------

bool DecodeReply(const uint8_t* record, size_t length, DecodedReply* out)
{
    *out = DecodedReply();
    // Only a record without room for the prefix is refused. Anything longer returns true with as
    // many header fields as its bytes reach, and shortHeader tells the caller that some are
    // missing.
    if (!record || length < kPosReplyPrefixSize) return false;
    out->prefix = GetU16(record);
    const uint8_t* r = record + kPosReplyPrefixSize;
    const size_t n = length - kPosReplyPrefixSize;
    out->length = n;
    // Takes what is there: with 10 bytes after the prefix, text(4, 8) gives 6 characters and
    // text(12, 3) an empty string.
    auto text = [&](size_t off, size_t width) {
        if (off >= n) return std::string();
        return std::string(reinterpret_cast<const char*>(r + off), off + width <= n ? width : n - off);
    };
    out->shortHeader = n < kHeaderSize;
    if (n >= 2) out->version = GetU16(r);
    if (n >= 3) out->result = r[2];
    if (n >= 4) out->code = r[3];
    out->terminalId = text(4, 8);
    out->terminalNumber = text(12, 3);
    if (n >= 16) out->nid = r[15];
    if (n >= 18) out->reference = GetU16(r + 16);
    out->company = text(20, 8);
    if (n >= 30) out->variableLength = GetU16(r + 28);
    size_t pos = kHeaderSize;
    while (pos < n) {
        ReplyItem item;
        // The long form is 01, 'X', a 16-bit length and then the data. It has to be tested before
        // the ordinary form, where the same two bytes would be an item of length 1 with tag 'X'.
        if (r[pos] == 1 && pos + 1 < n && r[pos + 1] == 'X') {
            // The first test guards the second: with fewer than 4 bytes left, n - pos - 4 would
            // wrap round to a huge unsigned number.
            if (n - pos < 4 || n - pos - 4 < GetU16(r + pos + 2)) {
                out->itemsTruncated = true;
                break;
            }
            const size_t longLength = GetU16(r + pos + 2);
            const char* bytes = reinterpret_cast<const char*>(r + pos + 4);
            item.tag = 'X';
            item.longForm = true;
            item.longLength = longLength;
            // The long length includes the three-character code: length 5 with "R21ab" gives code
            // "R21" and data "ab". Without a known code all the bytes are data and the code is
            // "X".
            const bool coded = longLength >= 3 && (std::memcmp(bytes, "R21", 3) == 0 || std::memcmp(bytes, "R11", 3) == 0);
            item.code = coded ? std::string(bytes, 3) : std::string("X");
            item.data = coded ? std::string(bytes + 3, longLength - 3) : std::string(bytes, longLength);
            out->items.push_back(item);
            pos += 4 + longLength;
            continue;
        }
        item.length = r[pos];
        // The length byte counts the tag but not itself: 03 'D' 'O' 'K' is tag 'D' with data "OK",
        // and pos moves on by 4. A length of 0 would leave no tag, so it ends the walk like an
        // item that runs past the end; the items before it are kept.
        if (item.length == 0 || pos + 1 + item.length > n) {
            out->itemsTruncated = true;
            break;
        }
        item.tag = char(r[pos + 1]);
        item.data.assign(reinterpret_cast<const char*>(r + pos + 2), item.length - 1);
        out->items.push_back(item);
        pos += 1 + size_t(item.length);
    }
    return true;
}

std::string Quote(const std::string& bytes)
{
    std::string out = "\"";
    // The unsigned type keeps bytes from 0x80 up positive, so that they print as two hex digits.
    // Quotes and backslashes are written in hex too, so a quote inside the result never comes from
    // the data.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out.push_back(char(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

std::string FormatReply(const DecodedReply& r)
{
    // The quoted header texts fit easily: at four characters a byte, plus quotes, the 8, 3 and 8
    // byte fields take at most 34, 14 and 34.
    char line[512];
    std::string out;
    std::snprintf(line, sizeof line, "reply prefix=%u length=%zu\n", unsigned(r.prefix), r.length);
    out += line;
    std::snprintf(line, sizeof line,
                  "  header version=%u result=%u code=%u terminal-id=%s terminal-number=%s nid=%u reference=%u "
                  "company=%s variable-length=%u%s\n",
                  unsigned(r.version), unsigned(r.result), unsigned(r.code), Quote(r.terminalId).c_str(),
                  Quote(r.terminalNumber).c_str(), unsigned(r.nid), unsigned(r.reference), Quote(r.company).c_str(),
                  unsigned(r.variableLength), r.shortHeader ? " short" : "");
    out += line;
    for (const ReplyItem& item : r.items) {
        if (item.longForm) {
            out += "  item code=" + item.code + " long-length=" + std::to_string(item.longLength) +
                   " data=" + Quote(item.data) + "\n";
            continue;
        }
        const char tag[2] = {item.tag, 0};
        out += "  item tag=" + (item.tag > 0x20 && item.tag < 0x7F ? std::string(tag) : Quote(std::string(1, item.tag))) +
               " length=" + std::to_string(item.length) + " data=" + Quote(item.data) + "\n";
    }
    if (r.itemsTruncated) out += "  items-truncated\n";
    return out;
}

namespace {

// Characters [at, at + n) of the text, empty when it is shorter or they are all '0' or NUL.
std::string Part(const std::string& text, size_t at, size_t n)
{
    // A part that is only partly there counts as missing: characters 12 to 20 need a text of at
    // least 21.
    if (text.size() < at + n) return std::string();
    const std::string part = text.substr(at, n);
    // The explicit length 2 is needed, as the string would otherwise end at its NUL and only '0'
    // would be tested.
    return part.find_first_not_of(std::string("0\0", 2)) == std::string::npos ? std::string() : part;
}

}  // namespace

// The first 'D' item with data and the first 'H' item with at least two characters count; of
// several 'Z' items of sufficient length the last one wins. A 'Z' item "051200012307" gives date
// "0512", nsu "000123" and module "07"; with 10 or 11 characters the module stays empty.
ReplySummary SummarizeReply(const DecodedReply& r)
{
    ReplySummary s;
    for (const ReplyItem& item : r.items) {
        if (item.longForm) continue;
        if (item.tag == 'D' && s.text.empty()) s.text = item.data;
        if (item.tag == 'H' && s.code.empty() && item.data.size() >= 2) {
            s.code = item.data.substr(0, 2);
            s.reference = Part(item.data, 12, 9);
            s.authorisation = Part(item.data, 36, 6);
        }
        if (item.tag == 'Z' && item.data.size() >= 10) {
            s.date = item.data.substr(0, 4);
            s.nsu = item.data.substr(4, 6);
            s.module = item.data.size() >= 12 ? item.data.substr(10, 2) : std::string();
        }
    }
    return s;
}

std::string FormatReplySummary(const ReplySummary& s)
{
    // Without a code and a text there is no answer line, even when a 'Z' item supplied a date.
    if (s.code.empty() && s.text.empty()) return std::string();
    std::string out = "  answer code=" + Quote(s.code.empty() ? std::string("-") : s.code) + " text=" + Quote(s.text);
    if (!s.reference.empty()) out += " reference=" + Quote(s.reference);
    if (!s.authorisation.empty()) out += " authorisation=" + Quote(s.authorisation);
    if (!s.date.empty()) out += " date=" + Quote(s.date) + " nsu=" + Quote(s.nsu);
    return out + "\n";
}

// Bytes deciphered with a different key are unlikely to pass: the stated variable length must fit
// the real one, and the terminal number must equal the prefix. "007" matches prefix 7, and "12 "
// matches 12 because reading stops at the blank.
bool IsSaneReply(const DecodedReply& r)
{
    // shortHeader is tested first because the subtraction would wrap for a reply shorter than a
    // header.
    if (r.shortHeader || size_t(r.variableLength) != r.length - kHeaderSize) return false;
    unsigned number = 0;
    for (char c : r.terminalNumber) {
        if (c < '0' || c > '9') break;
        number = number * 10 + unsigned(c - '0');
    }
    return number == r.prefix;
}

// Needs the request as BuildRequest made it, before enciphering. Terminal id, terminal number, nid
// and reference must agree, at the same offsets in both; company and code are not compared.
bool ReplyMatches(const DecodedReply& reply, const std::vector<uint8_t>& request)
{
    if (reply.shortHeader || request.size() < kHeaderSize) return false;
    const char* q = reinterpret_cast<const char*>(request.data());
    return reply.terminalId == std::string(q + 4, 8) && reply.terminalNumber == std::string(q + 12, 3) &&
           reply.nid == request[15] && reply.reference == GetU16(&request[16]);
}

// ----- operator messages -----------------------------------------------------------------------

std::vector<OperatorMessage> TakeOperatorMessages()
{
    std::vector<OperatorMessage> taken;
    for (int i = 0; i < kOperatorMessageSlots; ++i) {
        char path[32];
        std::snprintf(path, sizeof path, kOperatorMessagePathFormat, i);
        FILE* f = std::fopen(path, "rb");
        if (!f) continue;
        // The extra byte exposes a file that is too long: it reads as one byte more than a record
        // and is marked malformed.
        char record[kOperatorMessageRecordSize + 1];
        const size_t n = std::fread(record, 1, sizeof record, f);
        std::fclose(f);
        // Each file is removed once read, malformed or not, so a message is returned only once.
        unlink(path);
        OperatorMessage m;
        m.file = path;
        if (n != kOperatorMessageRecordSize) {
            m.malformed = true;
        } else {
            auto cut = [&](size_t offset, size_t size) {
                const char* p = record + offset;
                // A text that fills its whole field has no NUL, so the search must stop at the
                // field's width.
                return std::string(p, strnlen(p, size));
            };
            m.module = cut(kOperatorMessageNameOffset, kOperatorMessageNameSize);
            m.text = cut(kOperatorMessageTextOffset, kOperatorMessageTextSize);
        }
        taken.push_back(m);
    }
    return taken;
}

std::string FormatOperatorMessage(const OperatorMessage& m)
{
    if (m.malformed) return "operator-message malformed file=" + m.file + "\n";
    return "operator-message module=" + Quote(m.module) + " text=" + Quote(m.text) + "\n";
}

// ----- the simulator -------------------------------------------------------------------------

CoreSim::~CoreSim()
{
    CloseModuleQueue();
    CloseOutputQueue();
    NV_MemWipe(table_, sizeof table_);
}

NV_RESULT CoreSim::Start(const Config& config, std::string* why)
{
    auto fail = [&](NV_RESULT rc, const std::string& text) {
        if (why) *why = text;
        return rc;
    };
    config_ = config;
    NV_RESULT rc = BuildPosQueueName(PosQueue::Output, config.moduleId, outputName_, sizeof outputName_);
    if (rc == NV_OK) rc = BuildPosQueueName(PosQueue::Input, config.moduleId, inputName_, sizeof inputName_);
    if (rc != NV_OK) return fail(NV_EINVAL, "module id out of range");

    const std::string keyFile = config.keyFile.empty() ? std::string(kDefaultKeyFile) : config.keyFile;
    std::string reason;
    // The keys are loaded before the queue is created, so a bad key file or missing variable
    // leaves no queue behind.
    rc = simcommon::LoadPayloadKeyTable(keyFile, table_, &reason);
    if (rc != NV_OK) return fail(rc, reason);
    keyed_ = true;
    rc = NV_MsgQueueCreate(&output_, outputName_, config.legacy ? kLegacyCreateFlags : kFramedFlags);
    if (rc != NV_OK) {
        output_ = nullptr;
        return fail(rc, std::string("cannot create ") + outputName_ + ": result " + std::to_string(rc));
    }
    buffer_.assign(kMaxMessage, 0);
    return NV_OK;
}

NV_RESULT CoreSim::OpenModuleQueue(int timeoutMs)
{
    // An open queue is kept as it is; to open it anew, CloseModuleQueue has to be called first.
    if (input_) return NV_OK;
    return simcommon::OpenQueueWithDeadline(&input_, inputName_, config_.legacy ? kLegacyOpenFlags : kFramedFlags,
                                            timeoutMs, kOpenRetryMs, interrupted_);
}

void CoreSim::Cipher(void* data, size_t length) const
{
    // The same call enciphers requests and deciphers replies. It leaves table_ unchanged, so
    // messages do not depend on the order in which they are handled.
    IpcStreamCipher(table_, data, length);
}

NV_RESULT CoreSim::SendRequest(const void* data, size_t length)
{
    if (!input_) return NV_EBADF;
    // The cipher works in place, so it gets a copy: the caller's request stays readable and can
    // still be given to ReplyMatches.
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    Cipher(copy.data(), copy.size());
    NV_RESULT rc = NV_MsgQueueWrite(&input_, copy.data(), copy.size());
    NV_MemWipe(copy.data(), copy.size());
    return rc;
}

NV_RESULT CoreSim::SendPlain(const void* data, size_t length)
{
    if (!input_) return NV_EBADF;
    // The bytes go out exactly as given, without the cipher.
    return NV_MsgQueueWrite(&input_, data, length);
}

NV_RESULT CoreSim::SendControl(int code)
{
    if (!input_) return NV_EBADF;
    return NV_MsgQueueControl(&input_, nullptr, 0, code);
}

NV_RESULT CoreSim::Receive(Event* out, int timeoutMs)
{
    *out = Event();
    if (!output_) return NV_EBADF;
    simcommon::QueueMessage what = simcommon::QueueMessage::Data;
    size_t n = 0;
    const NV_RESULT rc = simcommon::ReadQueueMessage(output_, buffer_, timeoutMs, interrupted_, &what, &n);
    if (rc != NV_OK) return rc;
    switch (what) {
    case simcommon::QueueMessage::ControlRequest:
        out->kind = EventKind::ControlOpen;
        // The answer needs the module's queue to be open already. Its own result is not passed on:
        // the caller gets the ControlOpen event either way.
        if (config_.answerControl && input_) SendControl(int(kPosControlOpenAnswer));
        break;
    case simcommon::QueueMessage::ControlAnswer:
        out->kind = EventKind::ControlAnswer;
        break;
    case simcommon::QueueMessage::TooLong:
        out->kind = EventKind::TooLong;
        break;
    case simcommon::QueueMessage::Malformed:
        out->kind = EventKind::Malformed;
        break;
    case simcommon::QueueMessage::Data:
        out->kind = EventKind::Reply;
        // Only data messages fill out->data and are deciphered; the other events carry nothing but
        // their kind. Deciphering happens in the event's copy, not in buffer_.
        out->data.assign(buffer_.begin(), buffer_.begin() + long(n));
        Cipher(out->data.data(), out->data.size());
        break;
    }
    return NV_OK;
}

NV_RESULT CoreSim::ReceiveReply(DecodedReply* out, int timeoutMs, std::vector<Event>* skipped)
{
    // One deadline covers the whole call, so control messages and malformed ones use up the time
    // but do not restart it. They go to *skipped in order of arrival, or are dropped when it is
    // null.
    const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    for (;;) {
        Event ev;
        const int left = deadline < 0 ? -1 : LeftMs(deadline, 0x7FFFFFFF);
        NV_RESULT rc = Receive(&ev, left);
        if (rc != NV_OK) return rc;
        if (ev.kind == EventKind::Reply) {
            DecodeReply(ev.data.data(), ev.data.size(), out);
            // The deciphered bytes are wiped here because the caller gets only the decoded fields.
            NV_MemWipe(ev.data.data(), ev.data.size());
            return NV_OK;
        }
        if (skipped) skipped->push_back(ev);
    }
}

void CoreSim::Interrupt()
{
    interrupted_.store(1);
}

void CoreSim::CloseOutputQueue()
{
    // The pointer is null after closing, so closing again, as the destructor does, has no effect.
    if (output_) NV_MsgQueueClose(&output_);
    output_ = nullptr;
}

void CoreSim::CloseModuleQueue()
{
    if (input_) NV_MsgQueueClose(&input_);
    input_ = nullptr;
}

// ----- company records -----------------------------------------------------------------------

std::vector<uint8_t> BuildCompanyRecord(const CompanyRecord& record)
{
    std::vector<uint8_t> out(kCompanyRecordSize, 0);
    PutU16(&out[kCompanyRecordVersionOffset], record.version);
    PutU16(&out[kCompanyRecordAnswerTimeoutOffset], record.answerTimeout);
    if (record.flags.empty()) {
        char columns[9];
        // The column count lands in bits 9 to 16 of a number written as eight hex digits: 40 is
        // 0x28, shifted by 9 it is 0x5000, giving "00005000". Only the low 8 bits of the count are
        // used.
        std::snprintf(columns, sizeof columns, "%08X", unsigned(record.printerColumns & 0xFF) << 9);
        std::memcpy(&out[kCompanyRecordFlagsOffset], columns, kCompanyRecordFlagsSize);
    } else {
        PutText(&out[kCompanyRecordFlagsOffset], kCompanyRecordFlagsSize, record.flags);
    }
    // An overlong limit is cut to the field; a shorter one is followed by zeros, not by blanks as
    // PutText would leave.
    const size_t pre = record.preDatedLimit.size() < kCompanyRecordPreDatedLimitSize ? record.preDatedLimit.size()
                                                                                      : kCompanyRecordPreDatedLimitSize;
    std::memcpy(&out[kCompanyRecordPreDatedLimitOffset], record.preDatedLimit.data(), pre);
    const size_t block = kCompanyRecordModuleBlocksOffset + kCompanyRecordModuleBlockStride * size_t(record.moduleId);
    // For a negative id the offset above has wrapped, so the sign is tested before it is used. A
    // block that would not fit is left out here, while WriteCompanyRecord refuses such an id.
    if (record.moduleId >= 0 && block + kCompanyRecordModuleBlockSize <= out.size())
        PutText(&out[block], kCompanyRecordModuleBlockSize, record.moduleBlock);
    const size_t lines = record.headerLines.size() < kCompanyRecordHeaderLinesMax ? record.headerLines.size()
                                                                                   : kCompanyRecordHeaderLinesMax;
    // Without lines the room stays as the module blocks left it.
    if (lines) PutU16(&out[kCompanyRecordHeaderCountOffset], uint16_t(lines));
    for (size_t i = 0; i < lines; ++i) {
        uint8_t* line = &out[kCompanyRecordHeaderLinesOffset + i * kCompanyRecordHeaderLineSize];
        const std::string& text = record.headerLines[i];
        // A module block may already have put bytes in this room, so the line is cleared first. At
        // most size - 1 characters are copied, which leaves a closing NUL.
        std::memset(line, 0, kCompanyRecordHeaderLineSize);
        std::memcpy(line, text.data(), text.size() < kCompanyRecordHeaderLineSize ? text.size()
                                                                                   : kCompanyRecordHeaderLineSize - 1);
    }
    return out;
}

NV_RESULT WriteCompanyRecord(const CompanyRecord& record)
{
    char path[64];
    NV_RESULT rc = BuildCompanyRecordPath(record.code.c_str(), path, sizeof path);
    if (rc != NV_OK) return rc;
    if (record.moduleId < 0 || CompanyRecordModuleBlock(BuildCompanyRecord(record).data(), record.moduleId) == nullptr)
        return NV_EINVAL;
    // BuildCompanyRecord would pad or cut wrong sizes without a word, so they are refused here,
    // before anything touches the disk.
    if (!record.flags.empty() && record.flags.size() != kCompanyRecordFlagsSize) return NV_EINVAL;
    if (record.headerLines.size() > kCompanyRecordHeaderLinesMax) return NV_EINVAL;
    for (const std::string& line : record.headerLines)
        if (line.size() >= kCompanyRecordHeaderLineSize || line.find('\0') != std::string::npos) return NV_EINVAL;
    if (mkdir("config", 0700) != 0 && errno != EEXIST) return NV_ErrorFromErrno(errno);
    const std::vector<uint8_t> bytes = BuildCompanyRecord(record);
    // The record is written under a temporary name and then renamed over the final path, so a
    // reader finds either the old record or the complete new one.
    char temp[] = "config/cnfXXXXXX";
    const int fd = mkstemp(temp);
    if (fd < 0) return NV_ErrorFromErrno(errno);
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so the loop goes on from done. An interrupted
        // call is repeated, and a return of 0 counts as EIO rather than looping for ever.
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            const int err = put < 0 ? errno : EIO;
            close(fd);
            unlink(temp);
            return NV_ErrorFromErrno(err);
        }
        done += size_t(put);
    }
    // fsync comes before the rename, so that the final name does not point at data that has not
    // reached the disk.
    if (fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
        // errno is saved first, because close and unlink may change it.
        const int err = errno;
        close(fd);
        unlink(temp);
        return NV_ErrorFromErrno(err);
    }
    close(fd);
    if (rename(temp, path) != 0) {
        const int err = errno;
        unlink(temp);
        return NV_ErrorFromErrno(err);
    }
    return NV_OK;
}

}  // namespace coresim
