// nv_crash.cpp - the fatal-signal handler, the exception slots and the crash-report writer.
//
// Everything the handler and the writer do is async-signal-safe: fixed buffers, our own number
// formatting, open/write/close through the system-call table, clock_gettime for the time (the
// local-time offset is taken at set-up, outside the handler), and glibc's backtrace(), which is
// called once at set-up so that it has loaded its unwinder before a signal arrives.
#include "nv_crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"

namespace {

const char kCtx[] = "nvpr/process";
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 32;
const char kDashes[] = "-----------------------------------------------";  // 47

struct Slot {
    int32_t state;
    uintptr_t handle;  // vectored registration
    NV_EXCEPTION_FN function;
};

struct Registration {
    uintptr_t id;
    NV_EXCEPTION_FN function;
};

Slot g_slots[NV_EXCEPTION_SLOTS];
Registration g_vectored[NV_EXCEPTION_SLOTS];  // newest first
int g_vectoredCount = 0;
uintptr_t g_nextRegistration = 1;
bool g_filterInstalled = false;
bool g_handlerInstalled = false;
struct sigaction g_previous[kSignalCount];  // remembered, not called

char g_target[NV_CRASH_TARGET_MAX + 1];
uint32_t g_options = 0;
char g_label[NV_CRASH_LABEL_MAX + 1];
long g_utcOffset = 0;  // seconds east of UTC, taken at set-up

thread_local int t_inHandler = 0;

// The calling thread's alternate signal stack, released when the thread ends.
struct AltStack {
    void* memory = nullptr;
    ~AltStack()
    {
        if (!memory) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        nv_sys.sigaltstack(&off, nullptr);
        // Freed as it is: only a fatal signal's handler runs on it (and the process ends there).
        // Wiping it would touch every one of its pages, most never used.
        NV_MemFreeEx(memory, NV_MEM_PLAIN, 0);
    }
};
thread_local AltStack t_altStack;

void EnsureAltStack()
{
    if (t_altStack.memory) return;
    stack_t current;
    if (nv_sys.sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackSize)
        return;  // the thread already has one of its own
    void* memory = NV_MemMalloc(kAltStackSize);
    if (!memory) return;
    stack_t ss = {};
    ss.ss_sp = memory;
    ss.ss_size = kAltStackSize;
    if (nv_sys.sigaltstack(&ss, nullptr) != 0) {
        NV_TraceLibcError(30, kCtx, "sigaltstack", errno, __FILE__, __LINE__);
        NV_MemFree(memory);
        return;
    }
    t_altStack.memory = memory;
}

void TakeLocalOffset()
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) g_utcOffset = local.tm_gmtoff;
}

size_t Copy(char* dst, size_t capacity, const char* src)
{
    size_t n = 0;
    if (src)
        while (n + 1 < capacity && src[n]) {
            dst[n] = src[n];
            ++n;
        }
    dst[n] = '\0';
    return n;
}

size_t Length(const char* s)
{
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

void WriteAll(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = nv_sys.write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// One report line, cut at its buffer's room like a bounded printf, written with a newline.
class Line {
public:
    explicit Line(size_t room) : room_(room) {}

    Line& Text(const char* s)
    {
        while (*s) Put(*s++);
        return *this;
    }
    // Hexadecimal, lower case, at least minDigits digits.
    Line& Hex(uint64_t value, int minDigits)
    {
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value);
        for (int i = n; i < minDigits; ++i) Put('0');
        while (n) Put(digits[--n]);
        return *this;
    }
    // Decimal, right-aligned in width with the pad character.
    Line& Dec(uint64_t value, int width, char pad)
    {
        char digits[20];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        for (int i = n; i < width; ++i) Put(pad);
        while (n) Put(digits[--n]);
        return *this;
    }
    void Emit(int fd)
    {
        buf_[len_++] = '\n';
        WriteAll(fd, buf_, len_);
    }

private:
    void Put(char c)
    {
        if (len_ + 1 < room_) buf_[len_++] = c;
    }
    char buf_[96];
    size_t room_;
    size_t len_ = 0;
};

constexpr size_t kLineRoom = 78;
constexpr size_t kRegisterLineRoom = 81;

// "%a %b %d %H:%M:%S %Y" of the local time, from a realtime reading and the stored offset.
void WriteTime(int fd)
{
    static const char kDays[] = "SunMonTueWedThuFriSat";
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct timespec ts = {};
    nv_sys.clock_gettime(CLOCK_REALTIME, &ts);
    int64_t t = static_cast<int64_t>(ts.tv_sec) + g_utcOffset;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Days since 1970-01-01 to year, month and day (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    char name[4] = {};
    Line line(kLineRoom);
    std::memcpy(name, kDays + 3 * weekday, 3);
    line.Text(name).Text(" ");
    std::memcpy(name, kMonths + 3 * (month - 1), 3);
    line.Text(name).Text(" ");
    line.Dec(static_cast<uint64_t>(day), 2, '0').Text(" ");
    line.Dec(static_cast<uint64_t>(secs / 3600), 2, '0').Text(":");
    line.Dec(static_cast<uint64_t>(secs / 60 % 60), 2, '0').Text(":");
    line.Dec(static_cast<uint64_t>(secs % 60), 2, '0').Text(" ");
    line.Dec(static_cast<uint64_t>(year), 1, '0');
    line.Emit(fd);
}

void WriteRegisters(int fd, const void* context)
{
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    const greg_t* g = uc->uc_mcontext.gregs;
    struct Row {
        const char* names[3];
        int regs[3];
    };
    static const Row kRows[] = {
        {{"Rax: ", " Rbx: ", " Rcx: "}, {REG_RAX, REG_RBX, REG_RCX}},
        {{"Rdx: ", " Rsi: ", " Rdi: "}, {REG_RDX, REG_RSI, REG_RDI}},
        {{"Rbp: ", " Rsp: ", " Rip: "}, {REG_RBP, REG_RSP, REG_RIP}},
        {{"R8 : ", " R9 : ", " R10: "}, {REG_R8, REG_R9, REG_R10}},
        {{"R11: ", " R12: ", " R13: "}, {REG_R11, REG_R12, REG_R13}},
        {{"R14: ", " R15: ", " Flg: "}, {REG_R14, REG_R15, REG_EFL}},
        {{"Err: ", " Trp: ", " Cr2: "}, {REG_ERR, REG_TRAPNO, REG_CR2}},
    };
    for (const Row& row : kRows) {
        Line line(kRegisterLineRoom);
        for (int i = 0; i < 3; ++i)
            line.Text(row.names[i]).Text("0x").Hex(static_cast<uint64_t>(g[row.regs[i]]), 16);
        line.Emit(fd);
    }
    // Segment selectors: cs, gs, fs and ss in the four 16-bit parts of one word.
    uint64_t seg = static_cast<uint64_t>(g[REG_CSGSFS]);
    Line line(kRegisterLineRoom);
    line.Text("Cs : 0x").Hex(seg & 0xFFFF, 8).Text(" Gs : 0x").Hex((seg >> 16) & 0xFFFF, 8);
    line.Text(" Fs : 0x").Hex((seg >> 32) & 0xFFFF, 8).Text(" Ss : 0x").Hex(seg >> 48, 8);
    line.Emit(fd);
#else
    (void)fd;
    (void)context;
#endif
}

const void* InstructionAddress(const void* context)
{
#if defined(__x86_64__)
    if (context)
        return reinterpret_cast<const void*>(
            static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
#endif
    return nullptr;
}

// A memory fault just below the stack pointer is the stack running out.
bool IsStackOverflow(const void* fault, const void* context)
{
#if defined(__x86_64__)
    if (!context || !fault) return false;
    uintptr_t sp = static_cast<uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
    uintptr_t addr = reinterpret_cast<uintptr_t>(fault);
    return addr <= sp + 256 && addr + 65536 >= sp;
#else
    (void)fault;
    (void)context;
    return false;
#endif
}

void WriteCallStack(int fd, const void* context)
{
    void* frames[kMaxFrames + 16];
    int n = backtrace(frames, kMaxFrames + 16);
    // Start at the interrupted instruction when it is on the walk; else skip the writer's own
    // frames (the handler's when called from a signal).
    int start = context ? 4 : 1;
    const void* ip = InstructionAddress(context);
    for (int i = 0; ip && i < n; ++i)
        if (frames[i] == ip) {
            start = i;
            break;
        }
    unsigned index = 0;
    for (int i = start; i < n && index < kMaxFrames; ++i, ++index) {
        Line line(kLineRoom);
        line.Dec(index, 3, ' ').Text(": 0x").Hex(reinterpret_cast<uintptr_t>(frames[i]), 8);
        line.Emit(fd);
    }
}

int32_t CrashHandler(NV_EXCEPTION_POINTERS* pointers)
{
    NV_CrashReportWrite(g_target, pointers->record, sizeof(NV_EXCEPTION_RECORD), pointers->context,
                        pointers->contextSize, g_options);
    return 0;
}

void FatalSignalHandler(int signo, siginfo_t* info, void* context)
{
    int savedErrno = errno;
    if (!t_inHandler) {
        t_inHandler = 1;
        NV_EXCEPTION_RECORD record = {};
        record.signo = signo;
        record.sigCode = info ? info->si_code : 0;
        record.faultAddress = info ? info->si_addr : nullptr;
        record.address = InstructionAddress(context);
        if (!record.address) record.address = record.faultAddress;
        record.code = NV_ExceptionCodeFromSignal(signo, record.sigCode);
        if (signo == SIGSEGV && IsStackOverflow(record.faultAddress, context)) record.code = 0xC00000FDu;
        NV_EXCEPTION_POINTERS pointers = {&record, context, sizeof(ucontext_t), info};

        for (int i = 0; i < g_vectoredCount; ++i)
            if (g_vectored[i].function) g_vectored[i].function(&pointers);
        if (g_filterInstalled)
            for (const Slot& slot : g_slots)
                if (slot.state == NV_EXCEPTION_SLOT_FILTER && slot.function) slot.function(&pointers);
    }
    // The default action: the signal is blocked while we run, so the raised one arrives as
    // soon as the handler returns (a fault that recurs on return meets the default too).
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    nv_sys.sigaction(signo, &dfl, nullptr);
    raise(signo);
    errno = savedErrno;
}

NV_RESULT InstallHandler()
{
    EnsureAltStack();
    if (NV_RuntimeCaps()->stackBackTrace) {
        void* frame[2];
        backtrace(frame, 2);  // loads the unwinder now, not inside a signal handler
    }
    struct sigaction action = {};
    action.sa_sigaction = FatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    NV_RESULT result = NV_SUCCESS;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction old;
        if (nv_sys.sigaction(kSignals[i], &action, &old) != 0) {
            result = NV_LIBC_FAIL(kCtx, "sigaction", errno);
            continue;
        }
        if (!((old.sa_flags & SA_SIGINFO) && old.sa_sigaction == FatalSignalHandler)) g_previous[i] = old;
    }
    if (result == NV_SUCCESS) g_handlerInstalled = true;
    return result;
}

void RemoveVectored(uintptr_t id)
{
    for (int i = 0; i < g_vectoredCount; ++i)
        if (g_vectored[i].id == id) {
            for (int j = i; j + 1 < g_vectoredCount; ++j) g_vectored[j] = g_vectored[j + 1];
            g_vectored[--g_vectoredCount] = {0, nullptr};
            return;
        }
}

}  // namespace

uint32_t NV_ExceptionCodeFromSignal(int signo, int sigCode)
{
    switch (signo) {
    case SIGSEGV:
        return 0xC0000005u;  // EXCEPTION_ACCESS_VIOLATION
    case SIGBUS:
        return sigCode == BUS_ADRALN ? 0x80000002u   // EXCEPTION_DATATYPE_MISALIGNMENT
                                     : 0xC0000006u;  // EXCEPTION_IN_PAGE_ERROR
    case SIGFPE:
        switch (sigCode) {
        case FPE_INTDIV: return 0xC0000094u;  // EXCEPTION_INT_DIVIDE_BY_ZERO
        case FPE_INTOVF: return 0xC0000095u;  // EXCEPTION_INT_OVERFLOW
        case FPE_FLTDIV: return 0xC000008Eu;  // EXCEPTION_FLT_DIVIDE_BY_ZERO
        case FPE_FLTOVF: return 0xC0000091u;  // EXCEPTION_FLT_OVERFLOW
        case FPE_FLTUND: return 0xC0000093u;  // EXCEPTION_FLT_UNDERFLOW
        case FPE_FLTRES: return 0xC000008Fu;  // EXCEPTION_FLT_INEXACT_RESULT
        case FPE_FLTSUB: return 0xC000008Cu;  // EXCEPTION_ARRAY_BOUNDS_EXCEEDED
        default: return 0xC0000090u;          // EXCEPTION_FLT_INVALID_OPERATION
        }
    case SIGILL:
        return sigCode == ILL_PRVOPC || sigCode == ILL_PRVREG ? 0xC0000096u   // EXCEPTION_PRIV_INSTRUCTION
                                                              : 0xC000001Du;  // EXCEPTION_ILLEGAL_INSTRUCTION
    case SIGTRAP:
        return sigCode == TRAP_TRACE ? 0x80000004u   // EXCEPTION_SINGLE_STEP
                                     : 0x80000003u;  // EXCEPTION_BREAKPOINT
    default:
        return 0;
    }
}

NV_RESULT NV_ExceptionSlotSet(int slot, NV_EXCEPTION_FN function)
{
    if (slot < 0 || slot >= NV_EXCEPTION_SLOTS) return NV_EINVAL;
    Slot& s = g_slots[slot];
    if (s.state == NV_EXCEPTION_SLOT_VECTORED) RemoveVectored(s.handle);
    s = {NV_EXCEPTION_SLOT_FREE, 0, nullptr};
    if (!function) return NV_SUCCESS;

    if (NV_RuntimeCaps()->vectoredHandlers && InstallHandler() == NV_SUCCESS) {
        // Registered first: it runs ahead of the earlier registrations and of the filter.
        for (int i = g_vectoredCount; i > 0; --i) g_vectored[i] = g_vectored[i - 1];
        g_vectored[0] = {g_nextRegistration++, function};
        ++g_vectoredCount;
        s = {NV_EXCEPTION_SLOT_VECTORED, g_vectored[0].id, function};
        return NV_SUCCESS;
    }
    InstallHandler();
    g_filterInstalled = true;
    s = {NV_EXCEPTION_SLOT_FILTER, 0, function};
    return NV_SUCCESS;
}

int32_t NV_ExceptionSlotState(int slot)
{
    return slot >= 0 && slot < NV_EXCEPTION_SLOTS ? g_slots[slot].state : NV_EXCEPTION_SLOT_FREE;
}

void NV_ExceptionFilterReinstall()
{
    if (!g_handlerInstalled && !g_filterInstalled) return;
    if (g_filterInstalled && !NV_RuntimeCaps()->vectoredHandlers) InstallHandler();
    else EnsureAltStack();
}

NV_RESULT NV_CrashReportSetFile(const char* target, uint32_t options)
{
    Copy(g_target, sizeof g_target, target);
    g_options = options;
    TakeLocalOffset();
    NV_ExceptionSlotSet(NV_EXCEPTION_SLOT_CRASH, g_target[0] ? CrashHandler : nullptr);
    return NV_SUCCESS;
}

NV_RESULT NV_CrashReportSetLabel(const char* label)
{
    Copy(g_label, sizeof g_label, label);
    TakeLocalOffset();
    return NV_SUCCESS;
}

NV_RESULT NV_CrashReportWrite(const char* target, const NV_EXCEPTION_RECORD* record,
                              size_t recordSize, const void* context, size_t contextSize,
                              uint32_t options)
{
    if (!target || !target[0]) return NV_SUCCESS;
    static const char kStderr[] = "stderr";
    bool toStderr = Length(target) == sizeof kStderr - 1 && std::memcmp(target, kStderr, sizeof kStderr - 1) == 0;
    int fd = 2;
    if (!toStderr) {
        fd = nv_sys.open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return NV_ErrorFromErrno(errno);
    }
    if (options == 0) options = NV_CRASH_REGISTERS | NV_CRASH_CALL_STACK;
    if (recordSize != sizeof(NV_EXCEPTION_RECORD)) record = nullptr;
    if (contextSize != sizeof(ucontext_t)) context = nullptr;

    Line(kLineRoom).Text(kDashes).Emit(fd);
    WriteTime(fd);
    Line(kLineRoom).Text(kDashes).Emit(fd);

    if (g_label[0]) {
        // The label is written whole (up to 255 characters), then an empty line and the dashes.
        size_t n = Length(g_label);
        WriteAll(fd, g_label, n);
        WriteAll(fd, "\n", 1);
        Line(kLineRoom).Text(g_label[n - 1] == '\n' ? "" : "\n").Text(kDashes).Emit(fd);
    }

    if (record) {
        Line line(kLineRoom);
        line.Text("Falha 0x").Hex(record->code, 8).Text(" (").Text(NV_ExceptionName(record->code));
        line.Text(") ocorreu em 0x").Hex(reinterpret_cast<uintptr_t>(record->address), 8);
        line.Emit(fd);
    }

    if (options & NV_CRASH_REGISTERS) {
        Line(kLineRoom).Text("\nRegistradores:\n").Emit(fd);
        if (context) WriteRegisters(fd, context);
    }

    if ((options & NV_CRASH_CALL_STACK) && NV_RuntimeCaps()->stackBackTrace) {
        Line(kLineRoom).Text("\nPilha de Chamadas:\n").Emit(fd);
        WriteCallStack(fd, context);
    }

    Line(kLineRoom).Emit(fd);
    if (!toStderr) nv_sys.close(fd);
    return NV_SUCCESS;
}
