// host_sim.cpp - the host simulator's side of the driver queues: keys, queues, control messages
// and frames.
#include "host_sim.h"


#include <cstring>

#include "gwp.h"
#include "gwp_buffer.h"
#include "libcomdrivers.h"
#include "nv_memory.h"
#include "nv_thread_local.h"
#include "sim_common.h"

namespace hostsim {

// Carries frames between two message queues and the caller: Receive deciphers what arrives and
// Decode splits it, while SendFrame assembles a frame and hands it through SendEnciphered to
// SendPlain. Start has to succeed first, because it fills the key table both directions share,
// names both queues and creates the receiving one. The answer queue opens later, on request or at
// the first send; a null answer_ marks that it must be opened. Destruction closes the queues still
// open, then wipes the key table and scrambler constants.
HostSim::~HostSim()
{
    if (answer_) NV_MsgQueueClose(&answer_);
    if (receive_) NV_MsgQueueClose(&receive_);
    NV_MemWipe(table_, sizeof table_);
    NV_MemWipe(&scramblers_, sizeof scramblers_);
}

NV_RESULT HostSim::Start(const Config& config, std::string* why)
{
    auto fail = [&](NV_RESULT rc, const std::string& text) {
        if (why) *why = text;
        return rc;
    };
    config_ = config;
    // The range check has to come before the casts below: uint16_t would turn 65536 into 0, and
    // the simulator would use the queue names of network 0.
    if (config.network < 0 || config.network > 0xFFFF) return fail(NV_EINVAL, "network out of range 0..65535");
    // The driver's view: it reads what the module sends ("TX") and writes what it reads ("RX").
    BuildCommQueueName(true, uint16_t(config.network), receiveName_, sizeof receiveName_);
    BuildCommQueueName(false, uint16_t(config.network), answerName_, sizeof answerName_);

    const std::string keyFile = config.keyFile.empty() ? std::string(kDefaultKeyFile) : config.keyFile;
    std::string reason;
    NV_RESULT rc = simcommon::LoadPayloadKeyTable(keyFile, table_, &reason);
    if (rc != NV_OK) return fail(rc, reason);

    // The scrambler constants are only needed for scrambled frames: without the file the
    // simulator runs and reports such frames.
    const std::string scramblerFile =
        config.scramblerFile.empty() ? std::string(kDefaultScramblerFile) : config.scramblerFile;
    // A failed load does not fail Start; the flag records it, and Decode and SendFrame refuse
    // frames with bit 7 set while it is false.
    haveScramblers_ = LoadScramblerConstants(scramblerFile.c_str(), &scramblers_, nullptr, 0) == NV_OK;

    // Created once the key table is filled, so no frame can be read before it can be deciphered.
    rc = NV_MsgQueueCreate(&receive_, receiveName_, kQueueFlags);
    if (rc != NV_OK) {
        receive_ = nullptr;
        return fail(rc, std::string("cannot create ") + receiveName_ + ": result " + std::to_string(rc));
    }
    buffer_.assign(kMaxFrame, 0);
    return NV_OK;
}

NV_RESULT HostSim::OpenAnswerQueue(int timeoutMs)
{
    if (answer_) return NV_OK;
    const NV_RESULT rc = simcommon::OpenQueueWithDeadline(&answer_, answerName_, kQueueFlags, timeoutMs, kOpenRetryMs,
                                                          interrupted_);
    if (rc != NV_OK) return rc;
    NV_MsgQueueControl(&answer_, nullptr, 0, NV_MSGQUEUE_CONTROL_REQUEST);
    return NV_OK;
}

NV_RESULT HostSim::ReopenAnswerQueue(int timeoutMs)
{
    if (answer_) NV_MsgQueueClose(&answer_);
    // OpenAnswerQueue returns at once when the handle is not null, so the old one must be cleared
    // for a real open to take place.
    answer_ = nullptr;
    return OpenAnswerQueue(timeoutMs);
}

void HostSim::Cipher(void* data, size_t length) const
{
    IpcStreamCipher(table_, data, length);
}

NV_RESULT HostSim::Receive(Event* out, int timeoutMs)
{
    *out = Event();
    if (!receive_) return NV_EBADF;
    simcommon::QueueMessage what = simcommon::QueueMessage::Data;
    size_t n = 0;
    const NV_RESULT rc = simcommon::ReadQueueMessage(receive_, buffer_, timeoutMs, interrupted_, &what, &n);
    if (rc != NV_OK) return rc;
    switch (what) {
    case simcommon::QueueMessage::ControlRequest:
        out->kind = EventKind::ControlRequest;
        // A module that was restarted opens our queue again and sends 4096 from its new queue:
        // when the answer does not reach the old one, open the module's queue again.
        if (answer_ && NV_MsgQueueControl(&answer_, nullptr, 0, NV_MSGQUEUE_CONTROL_ANSWER) != NV_OK &&
            ReopenAnswerQueue(int(kReopenWaitMs)) == NV_OK)
            NV_MsgQueueControl(&answer_, nullptr, 0, NV_MSGQUEUE_CONTROL_ANSWER);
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
        out->kind = EventKind::Frame;
        // Only the first n bytes belong to this message. They are copied out, wiped from the
        // reused buffer and deciphered in the copy, so this code puts no deciphered text into
        // buffer_.
        out->data.assign(buffer_.begin(), buffer_.begin() + long(n));
        NV_MemWipe(buffer_.data(), n);
        Cipher(out->data.data(), out->data.size());
        break;
    }
    return NV_OK;
}

bool HostSim::Decode(const std::vector<uint8_t>& deciphered, Frame* out, std::string* why) const
{
    *out = Frame();
    // A frame of exactly 9 bytes passes and gives an empty iso; one of 109 bytes gives 1 byte of
    // kind, 8 of routing and 100 of iso.
    if (deciphered.size() < kFrameHead) {
        if (why) *why = "frame of " + std::to_string(deciphered.size()) + " bytes is shorter than its head";
        return false;
    }
    out->kind = deciphered[0];
    out->routing.assign(reinterpret_cast<const char*>(deciphered.data() + 1), kRoutingSize);
    out->iso.assign(deciphered.begin() + kFrameHead, deciphered.end());
    if (out->kind & kScrambledBit) {
        if (!haveScramblers_) {
            if (why) *why = "scrambled frame without the scrambler constants";
            return false;
        }
        UnscrambleHostMessage(scramblers_, out->iso.data(), out->iso.size());
    }
    return true;
}

NV_RESULT HostSim::SendFrame(uint8_t kind, const std::string& routing, const std::string& iso)
{
    std::vector<uint8_t> frame(kFrameHead + iso.size(), 0);
    frame[0] = kind;
    // Makes the routing field exactly 8 characters: "0012" goes out as "00120000", and a longer
    // text is cut after the eighth.
    for (size_t i = 0; i < kRoutingSize; ++i) frame[1 + i] = uint8_t(i < routing.size() ? routing[i] : '0');
    std::memcpy(frame.data() + kFrameHead, iso.data(), iso.size());
    if (kind & kScrambledBit) {
        if (!haveScramblers_) return NV_ENOENT;
        // Scrambling covers the ISO part alone and comes before the cipher, the reverse of Receive
        // followed by Decode. The head is left out so that the reader can test bit 7 before
        // unscrambling.
        ScrambleHostMessage(scramblers_, frame.data() + kFrameHead, iso.size());
    }
    const NV_RESULT rc = SendEnciphered(frame.data(), frame.size());
    NV_MemWipe(frame.data(), frame.size());
    return rc;
}

NV_RESULT HostSim::SendEnciphered(const void* data, size_t length)
{
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
    Cipher(copy.data(), copy.size());
    const NV_RESULT rc = SendPlain(copy.data(), copy.size());
    NV_MemWipe(copy.data(), copy.size());
    return rc;
}

NV_RESULT HostSim::SendPlain(const void* data, size_t length)
{
    if (!answer_) {
        const NV_RESULT rc = OpenAnswerQueue(0);
        if (rc != NV_OK) return rc;
    }
    NV_RESULT rc = NV_MsgQueueWrite(&answer_, data, length);
    if (rc == NV_OK) return rc;
    // The module's queue went away: a module that was restarted has created it again under the
    // same name. Open it again and send once more; without it, the next send tries again.
    if (ReopenAnswerQueue(int(kReopenWaitMs)) != NV_OK) {
        // With the handle null the next send begins with a fresh open. The caller gets the error
        // of the failed write, not that of the reopening.
        answer_ = nullptr;
        return rc;
    }
    rc = NV_MsgQueueWrite(&answer_, data, length);
    if (rc != NV_OK) {
        NV_MsgQueueClose(&answer_);
        answer_ = nullptr;
    }
    return rc;
}

void HostSim::Interrupt()
{
    // The waits in Receive and OpenAnswerQueue are handed this same atomic, so another thread can
    // set it while one of them is running.
    interrupted_.store(1);
}

}  // namespace hostsim
