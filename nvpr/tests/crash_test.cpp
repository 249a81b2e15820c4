// Crash reports: the report's layout written directly, the exception slots, and child processes
// that really crash (gtest death tests fork the child, which inherits the report's path).
#include <algorithm>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "nv_crash.h"
#include "nv_thread_local.h"
#include "nv_trace.h"

namespace {

const std::string kDashes(47, '-');

// A file that cannot be opened gives an empty vector, so callers assert the size before they
// index. A final empty element means the file ends with an empty line, not merely with a newline.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns the index of the first line at or after `from` that contains the text, or -1. Callers
// compare these indexes to check the order of sections.
int Find(const std::vector<std::string>& lines, const std::string& text, int from = 0)
{
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(text) != std::string::npos) return i;
    return -1;
}

// The crashing statements are built so that no sanitizer reports them before the signal does.
__attribute__((noinline, no_sanitize("undefined", "address"))) void WriteThroughNull()
{
    // The pointer itself is volatile, so the compiler must load it at run time and cannot treat
    // the store as a known null write and drop or replace it.
    volatile int* volatile p = nullptr;
    *p = 42;
}

// Storing the quotient in a volatile global keeps the division from being discarded as unused.
volatile int g_quotient;

__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero()
{
    // Volatile operands stop the compiler from folding the division or reasoning from a divisor it
    // knows to be zero.
    volatile int zero = 0;
    volatile int value = 7;
    g_quotient = value / zero;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline, no_sanitize("undefined", "address"))) int Recurse(int depth)
{
    // The pad makes each frame at least 1 KB, so the stack runs out after few calls. Reading
    // pad[0] after the recursive call keeps the frame in use and prevents a tail call that would
    // turn the recursion into a loop.
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

void RecurseOnARuntimeThread()
{
    NV_THREAD t = nullptr;
    NV_THREAD_ATTR attr = {256 * 1024, nullptr, 0};
    NV_ThreadInit(&t, [](void*) -> int32_t { return Recurse(0); }, nullptr, &attr);
    // Waiting here keeps the child process inside the death-test statement until the thread's
    // overflow kills it; returning early would end the child without the expected signal.
    NV_ThreadJoin(&t, nullptr);
}

// Gives each test its own directory and report path, and undoes the process-wide settings
// afterwards: the runtime capabilities, the report file and the label. Tests may therefore change
// any of these freely.
class CrashReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        NV_RuntimeInit();
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        char tmpl[] = "/tmp/nv_crash_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/erro.dmp";
        saved_ = *NV_RuntimeCaps();
    }
    void TearDown() override
    {
        *NV_RuntimeCaps() = saved_;
        NV_CrashReportSetFile("", 0);
        NV_CrashReportSetLabel(nullptr);
        // The report goes first because rmdir removes only an empty directory. The unlink simply
        // fails when a test wrote no report.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // A report written directly, as the crash handler would, for a made-up exception.
    void Write(uint32_t options, bool withContext = false)
    {
        NV_EXCEPTION_RECORD record = {};
        record.code = 0xC0000094u;
        record.address = reinterpret_cast<const void*>(0x401000);
        // getcontext captures the registers of the running test, which gives the report real
        // values to print without a crash.
        ucontext_t uc;
        getcontext(&uc);
        ASSERT_EQ(NV_CrashReportWrite(path_.c_str(), &record, sizeof record, withContext ? &uc : nullptr,
                                      withContext ? sizeof uc : 0, options),
                  NV_SUCCESS);
    }
    std::string dir_, path_;
    NV_RUNTIME_CAPS saved_;
};

}  // namespace

TEST_F(CrashReport, BannerThenFailureLineWithoutALabel)
{
    Write(0x100);
    auto lines = ReadLines(path_);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], kDashes);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat) )"
                                                      R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                                      R"(\d\d \d\d:\d\d:\d\d \d{4})")))
        << lines[1];
    EXPECT_EQ(lines[2], kDashes);
    EXPECT_EQ(lines[3], "Falha 0xc0000094 (EXCEPTION_INT_DIVIDE_BY_ZERO) ocorreu em 0x00401000");
    // getline yields a last empty string only when the file ends with an empty line, so this
    // checks the blank line that closes a report.
    EXPECT_EQ(lines.back(), "");
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask drops the file-type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashReport, BannerTimeIsTheLocalTime)
{
    const char* old = getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards `old`
    // serves only to tell a variable that was unset from one that was set.
    std::string saved = old ? old : "";
    setenv("TZ", "BRT3", 1);  // three hours west of UTC
    tzset();
    // Formats a time in the banner's layout under the zone in force when it is called, so the
    // expected stamps must be made before TZ is put back.
    auto stamp = [](time_t at) {
        char text[64];
        struct tm local;
        localtime_r(&at, &local);
        strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &local);
        return std::string(text);
    };
    NV_CrashReportSetFile(path_.c_str(), 0x100);  // takes the offset
    // Read from the clock the report reads: time() runs up to a tick behind it, so a write just
    // past a second's turn would stamp a second that time() taken after it has not reached yet.
    const auto realtime = [] {
        struct timespec ts = {};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    const time_t before = realtime();
    Write(0x100);
    const time_t after = realtime();
    // The banner is the local time of some second of the write (a loaded machine may take several).
    std::vector<std::string> allowed;
    for (time_t t = before; t <= after; ++t) allowed.push_back(stamp(t));
    // The zone is restored before any assertion can leave the test, so a failure here does not
    // shift the local time of later tests.
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    auto lines = ReadLines(path_);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), lines[1]), allowed.end()) << lines[1] << " / " << allowed[0];
}

TEST_F(CrashReport, LabelIsFollowedByAnEmptyLineAndDashes)
{
    for (const char* label : {"tvocorvanetl0503 pid 1234", "tvocorvanetl0503 pid 1234\n"}) {
        // Reports append, so the previous round's file has to go or the fixed line numbers below
        // would still show the old report.
        unlink(path_.c_str());
        NV_CrashReportSetLabel(label);
        Write(0x100);
        auto lines = ReadLines(path_);
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[3], "tvocorvanetl0503 pid 1234");
        EXPECT_EQ(lines[4], "");
        EXPECT_EQ(lines[5], kDashes);
        EXPECT_EQ(lines[6].rfind("Falha 0x", 0), 0u) << lines[6];
    }
}

TEST_F(CrashReport, LongLabelIsCutTo255)
{
    NV_CrashReportSetLabel(std::string(300, 'L').c_str());
    Write(0x100);
    auto lines = ReadLines(path_);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], std::string(255, 'L'));
}

TEST_F(CrashReport, OptionsChooseTheSections)
{
    // 0x100 selects the registers and 0x200 the call stack. Options of 0 select both, just as
    // 0x300 does.
    struct Case { uint32_t options; bool registers; bool stack; } cases[] = {
        {0, true, true}, {0x100, true, false}, {0x200, false, true}, {0x300, true, true},
    };
    for (const auto& c : cases) {
        unlink(path_.c_str());
        Write(c.options, true);
        auto lines = ReadLines(path_);
        int regs = Find(lines, "Registradores:");
        int stack = Find(lines, "Pilha de Chamadas:");
        EXPECT_EQ(regs >= 0, c.registers) << std::hex << c.options;
        EXPECT_EQ(stack >= 0, c.stack) << std::hex << c.options;
        if (regs >= 0) {
            // An empty line before and after the heading, then the register lines.
            EXPECT_EQ(lines[regs - 1], "");
            EXPECT_EQ(lines[regs + 1], "");
            EXPECT_TRUE(std::regex_match(lines[regs + 2],
                                         std::regex("Rax: 0x[0-9a-f]{16} Rbx: 0x[0-9a-f]{16} Rcx: 0x[0-9a-f]{16}")))
                << lines[regs + 2];
            EXPECT_GE(Find(lines, "Rip: 0x"), 0);
            EXPECT_GE(Find(lines, "Cs : 0x"), 0);
            // Checks the eight lines from the first register line on, each of which must fit in 80
            // columns.
            for (int i = regs + 2; i < regs + 10; ++i) EXPECT_LE(lines[i].size(), 80u) << lines[i];
        }
        if (stack >= 0) {
            ASSERT_LT(stack + 2, static_cast<int>(lines.size()));
            EXPECT_TRUE(std::regex_match(lines[stack + 2], std::regex("  0: 0x[0-9a-f]{8,}"))) << lines[stack + 2];
        }
    }
}

TEST_F(CrashReport, WithoutACallStackFacilityThereIsNoStackSection)
{
    NV_RuntimeCaps()->stackBackTrace = 0;
    // No context is passed here, and the registers heading is expected all the same.
    Write(0);
    auto lines = ReadLines(path_);
    EXPECT_GE(Find(lines, "Registradores:"), 0);
    EXPECT_EQ(Find(lines, "Pilha de Chamadas:"), -1);
}

TEST_F(CrashReport, ReportsAppendAndRepeatTheLabel)
{
    NV_CrashReportSetLabel("modulo A");
    Write(0x100);
    Write(0x100);
    auto lines = ReadLines(path_);
    int first = Find(lines, "modulo A");
    ASSERT_GE(first, 0);
    // The search resumes one line past the first match. A missing second label gives -1, which
    // fails because `first` is at least 0.
    EXPECT_GT(Find(lines, "modulo A", first + 1), first);
}

TEST_F(CrashReport, NoTargetOrAnUnopenableOneWritesNothing)
{
    NV_EXCEPTION_RECORD record = {};
    // An empty path counts as no target and succeeds without writing, whereas a path that cannot
    // be opened is an error.
    EXPECT_EQ(NV_CrashReportWrite("", &record, sizeof record, nullptr, 0, 0), NV_SUCCESS);
    std::string missing = dir_ + "/no-such-dir/erro.dmp";
    EXPECT_NE(NV_CrashReportWrite(missing.c_str(), &record, sizeof record, nullptr, 0, 0), NV_SUCCESS);
    EXPECT_FALSE(Exists(missing));
}

TEST_F(CrashReport, StderrTarget)
{
    NV_EXCEPTION_RECORD record = {};
    record.code = 0xC0000005u;
    // The capture works on file descriptor 2 itself, so it also catches output that bypasses the
    // stdio stream. The zeroed record prints its null address as eight zeros.
    testing::internal::CaptureStderr();
    NV_CrashReportWrite("stderr", &record, sizeof record, nullptr, 0, 0x100);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Falha 0xc0000005 (EXCEPTION_ACCESS_VIOLATION) ocorreu em 0x00000000"), std::string::npos) << out;
}

TEST(ExceptionCodes, SignalsMapToTheExceptionCodes)
{
    // Both SIGSEGV codes map to the access violation and a signal outside the table gives 0. A
    // stack overflow also arrives as SIGSEGV, so its separate code, expected further down, cannot
    // come from this mapping alone.
    struct Case { int signo; int code; uint32_t expected; } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005u}, {SIGSEGV, SEGV_ACCERR, 0xC0000005u},
        {SIGBUS, BUS_ADRALN, 0x80000002u},   {SIGBUS, BUS_ADRERR, 0xC0000006u},
        {SIGFPE, FPE_INTDIV, 0xC0000094u},   {SIGFPE, FPE_INTOVF, 0xC0000095u},
        {SIGFPE, FPE_FLTDIV, 0xC000008Eu},   {SIGFPE, FPE_FLTINV, 0xC0000090u},
        {SIGILL, ILL_ILLOPC, 0xC000001Du},   {SIGILL, ILL_PRVOPC, 0xC0000096u},
        {SIGTRAP, TRAP_BRKPT, 0x80000003u},  {SIGTRAP, TRAP_TRACE, 0x80000004u},
        {SIGUSR1, 0, 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NV_ExceptionCodeFromSignal(c.signo, c.code), c.expected) << c.signo << "/" << c.code;
}

TEST_F(CrashReport, SlotsAreVectoredWhenThePlatformOffersIt)
{
    EXPECT_EQ(NV_CrashReportSetFile(path_.c_str(), 0), NV_SUCCESS);
    EXPECT_EQ(NV_ExceptionSlotState(NV_EXCEPTION_SLOT_CRASH), NV_EXCEPTION_SLOT_VECTORED);
    // An empty path switches reporting off and must also give the slot back, which the next line
    // checks.
    EXPECT_EQ(NV_CrashReportSetFile("", 0), NV_SUCCESS);
    EXPECT_EQ(NV_ExceptionSlotState(NV_EXCEPTION_SLOT_CRASH), NV_EXCEPTION_SLOT_FREE);

    // With the vectored capability cleared, the slot has to fall back to the filter state. The
    // fixture restores the capability afterwards.
    NV_RuntimeCaps()->vectoredHandlers = 0;
    EXPECT_EQ(NV_TraceSetExceptionHook(15), NV_SUCCESS);
    EXPECT_EQ(NV_ExceptionSlotState(NV_EXCEPTION_SLOT_TRACE), NV_EXCEPTION_SLOT_FILTER);
    // The refused value 7 comes between installing with 15 and removing with 0, so it is tried
    // while a hook is in place.
    EXPECT_EQ(NV_TraceSetExceptionHook(7), NV_EINVAL);
    EXPECT_EQ(NV_TraceSetExceptionHook(0), NV_SUCCESS);
    EXPECT_EQ(NV_ExceptionSlotState(NV_EXCEPTION_SLOT_TRACE), NV_EXCEPTION_SLOT_FREE);
    EXPECT_EQ(NV_ExceptionSlotSet(2, nullptr), NV_EINVAL);
}

// ---- Child processes that crash -----------------------------------------------------------

TEST_F(CrashReport, NullWriteLeavesAReportAndDiesByTheSignal)
{
    // The statement runs in a forked child, so its label and report file never reach this process.
    // The parent can read the result only because both share the path.
    EXPECT_EXIT(
        {
            NV_CrashReportSetLabel("crash-child");
            NV_CrashReportSetFile(path_.c_str(), 0);
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    auto lines = ReadLines(path_);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], kDashes);
    EXPECT_EQ(lines[3], "crash-child");
    int failure = Find(lines, "Falha 0xc0000005 (EXCEPTION_ACCESS_VIOLATION) ocorreu em 0x");
    ASSERT_GE(failure, 0);
    int regs = Find(lines, "Registradores:");
    int stack = Find(lines, "Pilha de Chamadas:");
    ASSERT_GT(regs, failure);
    ASSERT_GT(stack, regs);
    ASSERT_LT(stack + 2, static_cast<int>(lines.size()));

    // The failure address is the instruction pointer, and the call stack starts there.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[failure], m, std::regex("ocorreu em 0x([0-9a-f]+)$")));
    // The failure line and the register line pad their addresses to different widths, so they are
    // compared as numbers. The value is kept because `m` is reused for the next searches.
    unsigned long at = std::stoul(m[1], nullptr, 16);
    int rip = Find(lines, "Rip: 0x");
    ASSERT_GE(rip, 0);
    ASSERT_TRUE(std::regex_search(lines[rip], m, std::regex("Rip: 0x([0-9a-f]{16})")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), at);
    ASSERT_TRUE(std::regex_match(lines[stack + 2], m, std::regex("  0: 0x([0-9a-f]+)")));
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), at);
    EXPECT_TRUE(std::regex_match(lines[stack + 3], std::regex("  1: 0x[0-9a-f]{8,}"))) << lines[stack + 3];
}

TEST_F(CrashReport, WithoutAReportFileNothingIsWritten)
{
    // Setting a file and then clearing it must leave the crash as if reporting had never been on:
    // no report, and death by the original signal.
    EXPECT_EXIT(
        {
            NV_CrashReportSetFile(path_.c_str(), 0);
            NV_CrashReportSetFile("", 0);
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_FALSE(Exists(path_));
    // Never set at all (a sanitizer's own handler may end this one its own way).
    EXPECT_DEATH(WriteThroughNull(), "");
    EXPECT_FALSE(Exists(path_));
}

TEST_F(CrashReport, UnopenableTargetStillEndsByTheSignal)
{
    std::string missing = dir_ + "/no-such-dir/erro.dmp";
    // A handler that cannot open its file must still let the process die by SIGSEGV, so that
    // whoever started it sees the real cause.
    EXPECT_EXIT(
        {
            NV_CrashReportSetFile(missing.c_str(), 0);
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_FALSE(Exists(missing));
}

TEST_F(CrashReport, IntegerDivisionByZero)
{
    EXPECT_EXIT(
        {
            NV_CrashReportSetFile(path_.c_str(), 0x100);
            DivideByZero();
        },
        ::testing::KilledBySignal(SIGFPE), "");
    // The text stops at "0x" because the address of the division differs between builds and runs.
    EXPECT_GE(Find(ReadLines(path_), "Falha 0xc0000094 (EXCEPTION_INT_DIVIDE_BY_ZERO) ocorreu em 0x"), 0);
}

TEST_F(CrashReport, StackOverflowOnARuntimeThreadIsReportedFromTheAlternateStack)
{
    EXPECT_EXIT(
        {
            NV_CrashReportSetFile(path_.c_str(), 0x100);
            RecurseOnARuntimeThread();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    // The process dies by SIGSEGV as for a bad pointer, so the report's code is what tells an
    // overflow from an access violation. The handler needs a stack of its own here, since the
    // thread's is used up.
    EXPECT_GE(Find(ReadLines(path_), "Falha 0xc00000fd (EXCEPTION_STACK_OVERFLOW) ocorreu em 0x"), 0);
}

TEST_F(CrashReport, ExceptionTraceHookDispatchesAfterTheReport)
{
    struct Printer {
        NV_TRACE_HANDLER base;
    };
    static Printer printer = {{[](const NV_TRACE_MSG* msg, NV_TRACE_HANDLER*) -> NV_RESULT {
        // The message may carry no parts, so a null first part is printed as "none".
        const NV_TRACE_PART* part = msg->first;
        std::string line = std::string("hook ") + msg->context + " " + msg->text + " " +
                           std::to_string(msg->level) + " " + (part ? part->kind : "none") + "\n";
        // write goes straight to the descriptor; buffered output could be lost when the signal
        // ends the process.
        ssize_t n = write(2, line.data(), line.size());
        (void)n;
        return NV_SUCCESS;
    }}};
    // The hook is installed before the report file is set, yet the pattern wants the report first,
    // so the order must not depend on which was set up first. Both write to stderr because that is
    // the only child output the death test matches.
    EXPECT_EXIT(
        {
            NV_TraceInstallHandler(&printer.base);
            NV_TraceSetExceptionHook(15);
            NV_CrashReportSetFile("stderr", 0x100);
            WriteThroughNull();
        },
        ::testing::KilledBySignal(SIGSEGV),
        "Falha 0xc0000005 \\(EXCEPTION_ACCESS_VIOLATION\\)(.|\n)*"
        "hook nvpr/win32exception EXCEPTION_ACCESS_VIOLATION 20 NV_TRACEMSG_WIN32EXCEPTION");
}
