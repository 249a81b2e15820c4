// console_status.cpp - console status line, fatal stops, loop pause and stop flag, consistency dump.
#include "console_status.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "module_startup.h"
#include "nv_string.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "trace_routing.h"

namespace {

const char* const kFatalTexts[] = {
    "ERRO: Open do arquivo de log de transacoes",
    "ERRO: Criacao do arquivo de log de transacoes",
    "ERRO: Leitura do arquivo de log de transacoes",
    "ERRO: Gravacao do arquivo de log de transacoes",
    "ERRO: Alteracao do arquivo de log de transacoes",
    "ERRO: Close do arquivo de log de transacoes",
    "ERRO: Open do arquivo de erros",
    "ERRO: Gravacao do arquivo de erros",
    "ERRO: Criacao do Semaforo",
};

// Lock-free on this platform, so the signal handler may set it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The longest pause between two looks at the stop flag when the stop event cannot be had.
const uint32_t kStopPollMs = 100;

// The stop event: an eventfd that becomes readable (and stays so) when the stop flag is set, so
// that a wait ends at once instead of at its next look at the flag. Made by the process that
// uses it (a forked child makes its own); -1 until then or when it could not be made.
std::atomic<int> g_stopEvent{-1};
std::atomic<pid_t> g_stopEventOwner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<bool> g_stopEventFailed{false};
std::mutex g_stopEventMaking;

// Async-signal-safe: one write on the event (its counter only grows).
void SignalStopEvent()
{
    const int fd = g_stopEvent.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    const ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter is readable already
}

void OnStopSignal(int)
{
    const int saved = errno;
    g_stop.store(1);
    SignalStopEvent();
    errno = saved;
}

// This process's stop event, made on first use; -1 when it cannot be made.
int StopEvent()
{
    const pid_t self = getpid();
    if (g_stopEventOwner.load() == self) {
        const int fd = g_stopEvent.load();
        if (fd >= 0 || g_stopEventFailed.load()) return fd;
    }
    std::lock_guard<std::mutex> hold(g_stopEventMaking);
    if (g_stopEventOwner.load() == self) {
        const int fd = g_stopEvent.load();
        if (fd >= 0 || g_stopEventFailed.load()) return fd;
    }
    // None yet, or the parent's, inherited through fork: this process makes its own.
    const int inherited = g_stopEvent.load();
    const int made = nv_sys.eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_stopEvent.store(made);
    g_stopEventFailed.store(made < 0);
    g_stopEventOwner.store(self);
    if (inherited >= 0) nv_sys.close(inherited);
    if (made >= 0 && g_stop.load()) SignalStopEvent();
    return made;
}

// Empties the event's counter (nothing to read is fine).
void DrainStopEvent(int fd)
{
    uint64_t count = 0;
    while (::read(fd, &count, sizeof count) == ssize_t(sizeof count)) {
    }
}

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The old way, without a stop event: short sleeps with a look at the flag after each.
void SleepLookingAtTheFlag(int ms)
{
    if (ms < 0) {
        while (!IsStopRequested()) NV_Sleep(kStopPollMs);
        return;
    }
    uint32_t left = uint32_t(ms);
    while (left > 0 && !IsStopRequested()) {
        const uint32_t step = left < kStopPollMs ? left : kStopPollMs;
        NV_Sleep(step);
        left -= step;
    }
}

void PrintBlankRow()
{
    ConsoleGotoXY(22, 0);
    std::printf("%80s", "");
}

}  // namespace

void ConsoleGotoXY(uint8_t row, uint8_t column)
{
    std::printf("\033[%u;%uH", unsigned(row), unsigned(column));
    std::fflush(stdout);
}

int WaitForEnter()
{
    char c = 0;
    for (;;) {
        const ssize_t n = nv_sys.read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // end of input or a broken console: nothing more will come
        if (c == '\r' || c == '\n') break;
    }
    std::fputc('\a', stdout);
    std::fflush(stdout);
    return 1;
}

const char* FatalErrorText(int code)
{
    return code >= 1 && code <= 9 ? kFatalTexts[code - 1] : nullptr;
}

void env_lin_status(const char* text)
{
    char masked[kLogTextSize];
    NV_StrCopy(masked, sizeof masked, text ? text : "");
    MaskCardNumbers(masked);
    if (IsTraceEnabled()) {
        PrintBlankRow();
        ConsoleGotoXY(22, 1);
        std::printf(">> ERRO: %s. Digite Enter.", masked);
        std::fflush(stdout);
        PrintBlankRow();
    }
    WriteFrontEndMessage("", "env_lin_status", __FILE__, __LINE__, masked);
}

void FatalErrorExit(int code)
{
    const int low = code & 0xFF;
    const char* text = FatalErrorText(low);
    if (!text) return;
    env_lin_status(text);
    std::exit(low);
}

int WaitStopSignal(int ms)
{
    if (IsStopRequested() || ms == 0) return kWaitStopSignalResult;
    const int fd = StopEvent();
    if (fd < 0) {
        SleepLookingAtTheFlag(ms);
        return kWaitStopSignalResult;
    }
    const int64_t deadline = ms < 0 ? 0 : MonotonicMs() + ms;
    int timeout = ms;
    while (!IsStopRequested()) {
        struct pollfd p = {fd, POLLIN, 0};
        const int r = nv_sys.poll(&p, 1, timeout);
        if (r == 0) break;  // the whole wait has passed
        if (r > 0) {
            if (IsStopRequested()) break;
            DrainStopEvent(fd);  // a count left over from before a cleared stop
        } else if (errno != EINTR) {
            // The event cannot be waited on: the rest of the time the old way.
            const int64_t rest = ms < 0 ? -1 : deadline - MonotonicMs();
            if (ms < 0 || rest > 0) SleepLookingAtTheFlag(int(rest));
            break;
        }
        if (ms >= 0) {
            const int64_t rest = deadline - MonotonicMs();
            if (rest <= 0) break;
            timeout = int(rest);
        }
    }
    return kWaitStopSignalResult;
}

int IsStopRequested()
{
    return g_stop.load() ? 1 : 0;
}

void RequestStop()
{
    g_stop.store(1);
    StopEvent();
    SignalStopEvent();
}

int InstallStopSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    StopEvent();  // the handler only writes on it
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0) return errno;
    if (sigaction(SIGINT, &sa, nullptr) != 0) return errno;
    return 0;
}

void ClearStopRequestForTest()
{
    g_stop.store(0);
    const int fd = StopEvent();
    if (fd >= 0) DrainStopEvent(fd);
}

int StopEventForTest()
{
    return StopEvent();
}

void PrintConsistencyError(const char* text, const void* data, size_t length, bool sensitive)
{
    std::printf("Erro Consistencia: %s\n", text ? text : "");
    const uint8_t* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; b && i < length; ++i) {
        if (sensitive) {
            std::printf("**  ");
        } else {
            std::printf("%02x  ", b[i]);
        }
    }
    std::printf("\n");
    std::fflush(stdout);
}
