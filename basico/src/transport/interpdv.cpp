// interpdv.cpp - the POS queue endpoint: opening both queues, the reader, the senders with their
// retries and reopen, and the audit helpers of the message paths.
#include "interpdv.h"

#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audit.h"
#include "console_status.h"
#include "ipc_cipher.h"
#include "nv_memory.h"
#include "nv_msgqueue.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "server_core.h"
#include "trace_routing.h"

namespace {

constexpr char kContext[] = "interpdv";
constexpr uint16_t kReadMax = 0xFFFF;

struct PosEndpoint {
    bool started = false;
    char inputName[kPosQueueNameMax] = {};
    char outputName[kPosQueueNameMax] = {};
    NV_MSGQUEUE* input = nullptr;
    NV_MSGQUEUE* output = nullptr;     // under sendMutex
    unsigned createFlags = kPosCreateFlags;
    unsigned openFlags = kPosOpenFlags;
    bool reopen = false;               // under sendMutex
    bool auditWhole = false;
    NV_MUTEX sendMutex = nullptr;
    int trace = 0;
};

PosEndpoint g_pos;

// The reply writer: replies ready to go (framed, audited, enciphered), oldest first, and the
// thread that writes them.
struct PendingReply {
    PendingReply* next;
    size_t length;
    uint8_t* message;  // NV_MemMalloc'ed; wiped when freed
};

struct ReplyWriter {
    NV_MUTEX_OBJ mutex;  // zeroed static storage: a valid mutex; guards the fields below
    NV_COND_OBJ cond;    // signalled on a new reply and on the stop
    PendingReply* head;
    PendingReply* tail;
    size_t count;
    bool writing;  // the writer holds a reply it has not finished writing
    bool running;
    bool stopping;
    NV_THREAD thread;
};

ReplyWriter g_writer;

void FreePending(PendingReply* p)
{
    NV_MemFree(p->message);  // wiped on release
    NV_MemFree(p);
}

// One send: with the retries of SendPdvQueueRetry, or a single attempt once the writer stops.
void WriteOne(const PendingReply* p, bool stopping)
{
    if (!stopping) {
        SendPdvQueueRetry(0, p->message, p->length);
        return;
    }
    if (!g_pos.sendMutex) return;
    NV_MutexLock(&g_pos.sendMutex);
    EnviaPdvQueue(0, p->message, p->length);
    NV_MutexUnlock(&g_pos.sendMutex);
}

// Thread "EnviaPdv": writes the queued replies in order until it is stopped and the queue is
// empty.
int32_t ReplyWriterThread(void*)
{
    ReplyWriter& w = g_writer;
    NV_MutexObjLock(&w.mutex);
    for (;;) {
        while (!w.head && !w.stopping) NV_CondObjWait(&w.cond, &w.mutex, -1);
        PendingReply* p = w.head;
        if (!p) break;  // stopped, nothing left
        w.head = p->next;
        if (!w.head) w.tail = nullptr;
        --w.count;
        const bool stopping = w.stopping;
        w.writing = true;
        NV_MutexObjUnlock(&w.mutex);
        WriteOne(p, stopping);
        FreePending(p);
        NV_MutexObjLock(&w.mutex);
        w.writing = false;
    }
    NV_MutexObjUnlock(&w.mutex);
    return 0;
}

// Writes a ready message at once, on the caller's thread, when the writer has nothing queued
// and nothing in hand (so replies keep their order) and the core's queue has room: no hand-over
// to the writer thread and no wait. True when sent; false leaves the message to the caller (the
// writer then takes it: a full queue, a closed or failed output queue, the writer stopped).
bool WriteReplyNow(const uint8_t* message, size_t length)
{
    ReplyWriter& w = g_writer;
    NV_MutexObjLock(&w.mutex);
    bool sent = false;
    if (w.running && !w.stopping && !w.head && !w.writing && g_pos.sendMutex) {
        NV_MutexLock(&g_pos.sendMutex);
        if (g_pos.output && !g_pos.reopen) sent = NV_MsgQueueTryWrite(&g_pos.output, message, length) == NV_OK;
        NV_MutexUnlock(&g_pos.sendMutex);
    }
    NV_MutexObjUnlock(&w.mutex);
    return sent;
}

// Hands a ready message to the writer: true when queued (the writer owns it then).
bool QueueReply(uint8_t* message, size_t length)
{
    ReplyWriter& w = g_writer;
    NV_MutexObjLock(&w.mutex);
    if (!w.running || w.stopping) {
        NV_MutexObjUnlock(&w.mutex);
        return false;
    }
    if (w.count >= kPosReplyQueueMax) {
        NV_MutexObjUnlock(&w.mutex);
        LogText text;
        WriteAuditAndMessage(kContext, "EnviaMensagemPdv", __FILE__, __LINE__,
                             FormatLogText(text, "Erro - fila de respostas cheia (%u): resposta descartada",
                                           unsigned(kPosReplyQueueMax))
                                 .text);
        NV_MemFree(message);
        return true;
    }
    auto* p = static_cast<PendingReply*>(NV_MemMalloc(sizeof(PendingReply)));
    if (!p) {
        NV_MutexObjUnlock(&w.mutex);
        return false;  // written at once by the caller
    }
    p->next = nullptr;
    p->length = length;
    p->message = message;
    if (w.tail) w.tail->next = p;
    else w.head = p;
    w.tail = p;
    ++w.count;
    NV_CondObjSignal(&w.cond);
    NV_MutexObjUnlock(&w.mutex);
    return true;
}

// An impossible state or a queue that no longer works: the process cannot serve terminals.
[[noreturn]] void AssertFailed(const char* expression, int line)
{
    std::fprintf(stderr, "Assertion failed: %s, file basico\\interpdv, line %d\n", expression, line);
    std::fflush(stderr);
    CloseAudit();  // what was audited up to here reaches the file
    std::abort();
}

#define POS_ASSERT(expr) ((expr) ? static_cast<void>(0) : AssertFailed(#expr, __LINE__))

bool IsLegacyBuild(const char* buildKind)
{
    return buildKind && std::strcmp(buildKind, kPosLegacyBuildKind) == 0;
}

// Results of the input queue that a writer caused: the message is lost, the queue still works.
bool IsWriterFailure(NV_RESULT rc)
{
    return rc == NV_EBADMSG || rc == NV_EMSGSIZE || rc == NV_EAGAIN || rc == NV_ETIMEDOUT;
}

// The program's name for a line on its standard error.
const char* ProgramNameForMessages()
{
    const char* name = program_invocation_short_name;
    return name && *name ? name : "module";
}

// Both set-ups: names, flags, mutex, cipher, the input queue, then the core's output queue.
void OpenPosQueues(bool legacy, int moduleId, int moduleType)
{
    NV_RESULT Rc = BuildPosQueueName(PosQueue::Input, moduleId, g_pos.inputName, sizeof g_pos.inputName);
    if (Rc == NV_OK) Rc = BuildPosQueueName(PosQueue::Output, moduleId, g_pos.outputName, sizeof g_pos.outputName);
    POS_ASSERT(Rc == NV_OK);

    g_pos.auditWhole = moduleType == 3 || moduleType == 5;
    Rc = NV_MutexCreate(&g_pos.sendMutex, 0);
    POS_ASSERT(Rc == NV_OK);

    g_pos.createFlags = legacy ? kPosLegacyCreateFlags : kPosCreateFlags;
    g_pos.openFlags = legacy ? kPosLegacyOpenFlags : kPosOpenFlags;

    char why[320];
    const int cem = CemInitWithReason(why, sizeof why);
    if (cem != CEM_OK) {
        // Without the core's key every payload would be blanked or garbled: refuse to run.
        LogText text;
        FormatLogText(text, "inicia_comunicacao_pdv: CEM retornou %d\n", cem);
        WriteAuditText(0, text.text, kContext, "IniciaComunicacaoPdv_Forbidden", __FILE__, __LINE__);
        // The reason goes to the standard error only: a start that fails leaves no operator
        // message behind.
        FormatLogText(text, "inicia_comunicacao_pdv: CEM retornou %d (%s)", cem, why);
        std::fprintf(stderr, "%s\n", text.text);
        std::fflush(stderr);
        CloseAudit();
        std::exit(1);
    }

    Rc = NV_MsgQueueCreate(&g_pos.input, g_pos.inputName, g_pos.createFlags);
    if (g_pos.trace) {
        std::printf("DosCreateQueue WR (%s) rc %d\n", g_pos.inputName, int(Rc));
        std::printf("Entrando loop DosOpenQueue RD (%s)\n", g_pos.outputName);
        std::fflush(stdout);
    }
    POS_ASSERT(Rc == NV_OK);

    // The core creates its queue: until it does the module waits here and does nothing. A wait
    // of some seconds is told once on the standard error (naming the queue), its end once more.
    const auto waitStart = std::chrono::steady_clock::now();
    bool toldWaiting = false;
    while (NV_MsgQueueOpen(&g_pos.output, g_pos.outputName, g_pos.openFlags) != NV_OK) {
        WaitStopSignal(int(kPosOpenRetryMs));
        if (IsStopRequested()) {
            // The input queue is already there: its socket file goes with it, as at any stop.
            NV_MsgQueueClose(&g_pos.input);
            g_pos.input = nullptr;
            std::exit(0);
        }
        if (!toldWaiting &&
            std::chrono::steady_clock::now() - waitStart >= std::chrono::milliseconds(kPosCoreWaitNoticeMs)) {
            std::fprintf(stderr, "%s: waiting for the core: its queue %s is not open yet; the module does nothing "
                                 "until the core runs\n",
                         ProgramNameForMessages(), g_pos.outputName);
            std::fflush(stderr);
            toldWaiting = true;
        }
    }
    if (toldWaiting) {
        std::fprintf(stderr, "%s: the core's queue %s is open: going on\n", ProgramNameForMessages(),
                     g_pos.outputName);
        std::fflush(stderr);
    }
    g_pos.reopen = false;
    g_pos.started = true;
    SendPdvQueueRetry(int(kPosControlOpen), nullptr, 0);
    if (g_pos.trace) {
        std::printf("DosOpenQueue RD (%s) rc %d\n", g_pos.outputName, 0);
        std::fflush(stdout);
    }
}

}  // namespace

void inicia_comunicacao_pdv(const NV_BASICO_META* meta, size_t size)
{
    g_pos.trace = IsTraceEnabled();
    const size_t TamMd = size;
    if (!meta || !(TamMd == sizeof(NV_BASICO_META))) AssertFailed("TamMd == sizeof (NV_BASICO_META)", __LINE__);
    OpenPosQueues(IsLegacyBuild(meta->buildKind), meta->moduleId, meta->moduleType);
}

void inicia_comunicacao_pdv(int legacy, int moduleId, int moduleType)
{
    g_pos.trace = IsTraceEnabled();
    OpenPosQueues(legacy != 0, moduleId, moduleType);
}

void StartPdvCommunication(int moduleId, int moduleType)
{
    inicia_comunicacao_pdv(0, moduleId, moduleType);
}

void ClosePdvCommunication()
{
    StopPdvReplyWriter();
    if (g_pos.sendMutex) NV_MutexLock(&g_pos.sendMutex);
    if (g_pos.output) NV_MsgQueueClose(&g_pos.output);
    g_pos.output = nullptr;
    g_pos.reopen = false;
    if (g_pos.sendMutex) NV_MutexUnlock(&g_pos.sendMutex);
    if (g_pos.input) NV_MsgQueueClose(&g_pos.input);
    g_pos.input = nullptr;
    if (g_pos.sendMutex) NV_MutexDestroy(&g_pos.sendMutex);
    g_pos.sendMutex = nullptr;
    g_pos.started = false;
}

uint16_t recebe_pdv(void* buffer, size_t size)
{
    static const char kFunction[] = "recebe_pdv";
    if (size > kReadMax) size = kReadMax;
    for (;;) {
        if (buffer && size) std::memset(buffer, 0, size);
        size_t length = 0;
        const NV_RESULT rc = NV_MsgQueueRead(&g_pos.input, buffer, size, &length);
        if (rc == NV_OK) {
            IpcDecryptPayload(buffer, length);
            const size_t audited = g_pos.auditWhole || length < kPosAuditHeadBytes ? length : kPosAuditHeadBytes;
            WriteAudit('2', buffer, uint16_t(audited), kContext, kFunction, __FILE__, __LINE__);
            return uint16_t(length);
        }
        if (rc == NV_NEGREQUEST) {
            SendPdvQueueRetry(int(kPosControlOpenAnswer), nullptr, 0);
            continue;
        }
        if (rc == NV_EINTR) {
            if (IsStopRequested()) return 0;
            continue;
        }
        LogText text;
        FormatLogText(text, "Erro - NV_MsgQueueRead retornou %d", int(rc));
        WriteAuditAndMessage(kContext, kFunction, __FILE__, __LINE__, text.text);
        if (IsWriterFailure(rc)) continue;
        AssertFailed("\"Erro critico de leitura em NV_MsgQueueRead\" ? 0 : 0", __LINE__);
    }
}

void SendPdvMessageAndClear(void* reply, uint16_t length)
{
    EnviaMensagemPdv(reply, length);
    if (reply && length) std::memset(reply, 0, length);
}

uint16_t PosReplyTerminalNumber(const void* reply, size_t length)
{
    char digits[kPosTerminalNumberDigits + 1] = {};
    if (reply && length > kPosTerminalNumberOffset) {
        size_t n = length - kPosTerminalNumberOffset;
        if (n > kPosTerminalNumberDigits) n = kPosTerminalNumberDigits;
        std::memcpy(digits, static_cast<const char*>(reply) + kPosTerminalNumberOffset, n);
    }
    return uint16_t(AtoiN(digits, kPosTerminalNumberDigits));
}

void EnviaMensagemPdv(const void* reply, uint16_t length)
{
    static const char kFunction[] = "EnviaMensagemPdv";
    if (!reply) length = 0;
    const uint16_t terminal = PosReplyTerminalNumber(reply, length);
    const size_t total = size_t(length) + kPosReplyPrefixSize;
    uint8_t* message = static_cast<uint8_t*>(NV_MemMalloc(total));
    if (!message) {
        WriteFrontEndMessage(kContext, kFunction, __FILE__, __LINE__, "Erro - NV_MemMallocEx");
        AssertFailed("NV_FALSE", __LINE__);
    }
    MessageFieldList fields;
    GetMessageFieldList(0, &fields);
    WriteAuditEx('1', reply, length, fields.fields, fields.count, kContext, kFunction, __FILE__, __LINE__);

    message[0] = uint8_t(terminal & 0xFF);
    message[1] = uint8_t(terminal >> 8);
    if (length) std::memcpy(message + kPosReplyPrefixSize, reply, length);
    IpcEncryptPayload(message, total);
    if (WriteReplyNow(message, total)) {
        NV_MemFree(message);  // wiped on release
        return;
    }
    if (QueueReply(message, total)) return;
    SendPdvQueueRetry(0, message, total);
    NV_MemFree(message);  // wiped on release
}

NV_RESULT StartPdvReplyWriter()
{
    ReplyWriter& w = g_writer;
    NV_MutexObjLock(&w.mutex);
    if (w.running) {
        NV_MutexObjUnlock(&w.mutex);
        return NV_OK;
    }
    w.running = true;
    w.stopping = false;
    NV_MutexObjUnlock(&w.mutex);
    const NV_RESULT rc = NV_ThreadInit(&w.thread, ReplyWriterThread, nullptr, nullptr);
    if (rc != NV_OK) {
        NV_MutexObjLock(&w.mutex);
        w.running = false;
        w.thread = nullptr;
        NV_MutexObjUnlock(&w.mutex);
    }
    return rc;
}

void StopPdvReplyWriter()
{
    ReplyWriter& w = g_writer;
    NV_MutexObjLock(&w.mutex);
    if (!w.running) {
        NV_MutexObjUnlock(&w.mutex);
        return;
    }
    w.stopping = true;
    NV_CondObjBroadcast(&w.cond);
    NV_MutexObjUnlock(&w.mutex);
    NV_ThreadJoin(&w.thread, nullptr);
    NV_MutexObjLock(&w.mutex);
    w.thread = nullptr;
    w.running = false;
    w.stopping = false;
    NV_MutexObjUnlock(&w.mutex);
}

size_t PendingPdvReplies()
{
    NV_MutexObjLock(&g_writer.mutex);
    const size_t n = g_writer.count;
    NV_MutexObjUnlock(&g_writer.mutex);
    return n;
}

bool PdvRepliesWritten()
{
    NV_MutexObjLock(&g_writer.mutex);
    const bool done = g_writer.count == 0 && !g_writer.writing;
    NV_MutexObjUnlock(&g_writer.mutex);
    return done;
}

NV_RESULT SendPdvQueueRetry(int code, const void* data, size_t length)
{
    NV_RESULT rc = NV_EBADF;
    if (!g_pos.sendMutex) return rc;
    NV_MutexLock(&g_pos.sendMutex);
    for (int attempt = 0; attempt < kPosSendAttempts; ++attempt) {
        rc = EnviaPdvQueue(code, data, length);
        if (rc == NV_OK) break;
        WaitStopSignal(int(kPosSendRetryMs));
    }
    NV_MutexUnlock(&g_pos.sendMutex);
    return rc;
}

NV_RESULT EnviaPdvQueue(int code, const void* data, size_t length)
{
    if (g_pos.reopen || !g_pos.output) {
        const NV_RESULT open = NV_MsgQueueOpen(&g_pos.output, g_pos.outputName, g_pos.openFlags);
        if (open != NV_OK) return open;
        g_pos.reopen = false;
    }
    NV_RESULT rc;
    if (code != 0) {
        rc = NV_MsgQueueControl(&g_pos.output, nullptr, 0, code);
        if (rc == NV_ENOSYS) rc = NV_OK;  // the queue offers no control messages (legacy format)
    } else {
        rc = NV_MsgQueueWrite(&g_pos.output, data, length);
    }
    if (rc != NV_OK) {
        LogText text;
        WriteFrontEndFormatted(kContext, "EnviaPdvQueue", __FILE__, __LINE__,
                               FormatLogText(text, "Erro - DosWriteQueue %d", int(rc)));
        NV_MsgQueueClose(&g_pos.output);
        g_pos.output = nullptr;
        g_pos.reopen = true;
    }
    return rc;
}

void WriteAuditFormatted(char kind, LogText text, const char* id, const char* function, const char* file, int line)
{
    text.text[kLogTextSize - 1] = '\0';
    WriteAuditText(kind, text.text, id, function, file, line);
}

void ClearHostMessageFields()
{
    ClearMessageFields(1);
}

void MarkHostMessageField(const void* start, const void* position, int length)
{
    if (!start || !position || length <= 0 || length > 0xFFFF) return;
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const uintptr_t at = reinterpret_cast<uintptr_t>(position);
    if (at < from || at - from > 0xFFFF) return;
    AddMessageField(1, uint16_t(at - from), uint16_t(length));
}

void ClearPdvReplyFields()
{
    ClearMessageFields(0);
}

void MarkPdvReplyField(const void* start, const void* position, uint16_t length)
{
    if (!start || !position) return;
    const uintptr_t from = reinterpret_cast<uintptr_t>(start);
    const uintptr_t at = reinterpret_cast<uintptr_t>(position);
    if (at < from || at - from > 0xFFFF) return;
    AddMessageField(0, uint16_t(at - from), length);
}

void ShiftPdvReplyFields(const void* oldStart, const void* newStart)
{
    const uintptr_t from = reinterpret_cast<uintptr_t>(oldStart);
    const uintptr_t to = reinterpret_cast<uintptr_t>(newStart);
    if (to > from) ShiftMessageFields(0, size_t(to - from));
}

NV_RESULT PosEndpointWakeReader()
{
    if (!g_pos.input) return NV_EBADF;
    return NV_MsgQueueWake(&g_pos.input);
}

const char* PosInputQueueName()
{
    return g_pos.inputName;
}

const char* PosOutputQueueName()
{
    return g_pos.outputName;
}

void ResetPosEndpointForTest()
{
    ClosePdvCommunication();
    g_pos = PosEndpoint();
}
