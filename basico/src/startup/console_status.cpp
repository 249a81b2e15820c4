// console_status.cpp - console status line, fatal stops, loop pause and stop flag, consistency dump.
#include "console_status.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The longest pause between two looks at the stop flag.
const uint32_t kStopPollMs = 100;

void OnStopSignal(int)
{
    g_stop.store(1);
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
    if (ms < 0) {
        while (!IsStopRequested()) NV_Sleep(kStopPollMs);
        return kWaitStopSignalResult;
    }
    uint32_t left = uint32_t(ms);
    while (left > 0 && !IsStopRequested()) {
        const uint32_t step = left < kStopPollMs ? left : kStopPollMs;
        NV_Sleep(step);
        left -= step;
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
}

int InstallStopSignals()
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGTERM, &sa, nullptr) != 0) return errno;
    if (sigaction(SIGINT, &sa, nullptr) != 0) return errno;
    return 0;
}

void ClearStopRequestForTest()
{
    g_stop.store(0);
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
