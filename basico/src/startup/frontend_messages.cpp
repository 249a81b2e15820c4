// frontend_messages.cpp - the formatted operator message and the throttled notice of a pending
// transaction (see trace_routing.h).
#include <atomic>
#include <cstdarg>
#include <ctime>

#include "nv_string.h"
#include "nv_syscall.h"
#include "trace_routing.h"

namespace {

const char kFrontEndSource[] = "basico\\escrevemensagem_frontend";

// The time of the last pending-transaction notice; kNever before the first.
constexpr int64_t kNever = INT64_MIN;
std::atomic<int64_t> g_lastPendingNotice{kNever};

int64_t Now()
{
    struct timespec ts;
    if (nv_sys.clock_gettime(CLOCK_REALTIME, &ts) != 0) return int64_t(time(nullptr));
    return int64_t(ts.tv_sec);
}

}  // namespace

void PrintMensagem(const char* format, ...)
{
    char text[kPrintMensagemMax + 1] = "";
    va_list ap;
    va_start(ap, format);
    if (format) NV_StrVFormat(text, sizeof text, format, ap);
    va_end(ap);
    WriteFrontEndMessage("", "PrintMensagem", kFrontEndSource, __LINE__, text);
}

int EscreveMsgTrnPendenteAt(const char* transaction, int64_t now)
{
    int64_t last = g_lastPendingNotice.load(std::memory_order_acquire);
    // One writer per period: the thread that moves the time on writes the notice.
    do {
        if (last != kNever && now - last <= kPendingNoticeSeconds) return 0;
    } while (!g_lastPendingNotice.compare_exchange_weak(last, now, std::memory_order_acq_rel));
    char text[kLogTextSize];
    NV_StrFormat(text, sizeof text, "Existe transacao %s pendente.", transaction ? transaction : "");
    WriteFrontEndMessage("", "EscreveMsgTrnPendente", kFrontEndSource, __LINE__, text);
    return 1;
}

void EscreveMsgTrnPendente(const char* transaction)
{
    EscreveMsgTrnPendenteAt(transaction, Now());
}

void ResetPendingNoticeForTest()
{
    g_lastPendingNotice.store(kNever);
}
