// Console status line, fatal stops (in child processes), the loop pause and stop flag, and the
// consistency-error dump.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <unistd.h>

#include "console_status.h"
#include "framework_test_support.h"
#include "server_core.h"

using fwtest::ReadFile;

namespace {

// Checks what an operator gets to see when the server reports an error or stops: message files,
// console text and exit codes, and also the stop flag that ends waits. MessageText reads back the
// record files, numbered from 0, and FdCapture collects what goes to the console. Calls that end
// the process run in a child, whose files the parent then reads. The stop flag and the signal
// handlers belong to the whole process, so the tests clear the flag and put the default handlers
// back.
std::string MessageText(const std::string& path)
{
    std::string rec = ReadFile(path);
    EXPECT_EQ(rec.size(), kOperatorMessageRecordSize) << path;
    if (rec.size() != kOperatorMessageRecordSize) return "";
    std::string text = rec.substr(kOperatorMessageTextOffset, kOperatorMessageTextSize);
    return text.substr(0, text.find('\0'));
}

// Sets a variable for the length of a scope, or unsets it when the value is null, and then
// restores the former state, including "not set". Only the name's pointer is kept, so the name
// must outlive the object; the tests pass literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            // Copied at once, because the pointer from getenv may no longer hold after setenv.
            old_ = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace

class ConsoleStatus : public fwtest::InstallTree {};

TEST_F(ConsoleStatus, FatalCodesExitWithTheirCodeAndLeaveAnOperatorMessage)
{
    ScopedEnv trace("TVTRACE", nullptr);
    const char* texts[] = {
        "ERRO: Open do arquivo de log de transacoes",      "ERRO: Criacao do arquivo de log de transacoes",
        "ERRO: Leitura do arquivo de log de transacoes",   "ERRO: Gravacao do arquivo de log de transacoes",
        "ERRO: Alteracao do arquivo de log de transacoes", "ERRO: Close do arquivo de log de transacoes",
        "ERRO: Open do arquivo de erros",                  "ERRO: Gravacao do arquivo de erros",
        "ERRO: Criacao do Semaforo",
    };
    for (int code = 1; code <= 9; ++code) {
        EXPECT_STREQ(FatalErrorText(code), texts[code - 1]);
        EXPECT_EXIT(FatalErrorExit(code), ::testing::ExitedWithCode(code), "") << code;
        char name[32];
        // Code 1 leaves message 0, code 2 message 1, and so on. Each child starts from the
        // parent's variables, so the numbering cannot rest on an ordinary counter in memory.
        snprintf(name, sizeof name, kOperatorMessagePathFormat, code - 1);
        EXPECT_EQ(MessageText(name), texts[code - 1]) << code;
    }
    // Only the low byte counts.
    EXPECT_EXIT(FatalErrorExit(0x109), ::testing::ExitedWithCode(9), "");
}

TEST_F(ConsoleStatus, OtherCodesReturn)
{
    // Reaching the next line is the test, since a fatal code would end the process. By its low
    // byte, 0x100 counts as 0 and -1 as 255.
    for (int code : {0, 10, 255, 0x100, -1}) FatalErrorExit(code);
    EXPECT_EQ(FatalErrorText(10), nullptr);
    EXPECT_FALSE(fwtest::Exists("tmp"));
}

TEST_F(ConsoleStatus, StatusLineOnTheConsoleOnlyWithTraceOn)
{
    // Moves the cursor to row 22 and overwrites the line with 80 spaces; this is printed before
    // and after the text.
    const std::string blank = "\033[22;0H" + std::string(80, ' ');
    struct Case { const char* tvtrace; std::string printed; } cases[] = {
        {"ON", blank + "\033[22;1H>> ERRO: falha 4761739001010119. Digite Enter." + blank},
        {"on", ""},
        {nullptr, ""},
    };
    int n = 0;
    for (auto& c : cases) {
        ScopedEnv trace("TVTRACE", c.tvtrace);
        // Captures file descriptor 1; Finish ends the capture before the checks below.
        fwtest::FdCapture out(1);
        env_lin_status("falha 4761739001010119");
        std::string printed = out.Finish();
        std::string expected = c.printed;
        // The card number never reaches the console in the clear.
        ReplaceAll(expected.data(), expected.size() + 1, "4761739001010119", "476173******0119");
        EXPECT_EQ(printed, expected.c_str()) << (c.tvtrace ? c.tvtrace : "unset");
        char name[32];
        snprintf(name, sizeof name, kOperatorMessagePathFormat, n++);
        // The operator message is written in all three cases, also masked; only the console line
        // depends on TVTRACE being exactly "ON".
        EXPECT_EQ(MessageText(name), "falha 476173******0119");
    }
}

TEST(StopFlag, WaitReturnsMinusThreeAndEndsEarlyOnStop)
{
    ClearStopRequestForTest();
    EXPECT_EQ(IsStopRequested(), 0);
    EXPECT_EQ(WaitStopSignal(0), kWaitStopSignalResult);
    EXPECT_EQ(WaitStopSignal(1), kWaitStopSignalResult);
    std::thread stopper([] { RequestStop(); });
    // Without the stop this would wait ten minutes (or forever); the test's own time-out bounds it.
    EXPECT_EQ(WaitStopSignal(600000), kWaitStopSignalResult);
    // Minus one waits without limit, but the flag is still set from the stop above, so the call
    // returns.
    EXPECT_EQ(WaitStopSignal(-1), kWaitStopSignalResult);
    // Joined before the flag is cleared, otherwise a late RequestStop could set it again for the
    // next test.
    stopper.join();
    EXPECT_EQ(IsStopRequested(), 1);
    ClearStopRequestForTest();
}

// The stop event wakes a waiter at once, from another thread and from the signal handler; once
// the flag is cleared again, what the earlier stop left on the event ends no wait early.
TEST(StopFlag, StopWakesTheWaiterAndAClearedStopLeavesNothingBehind)
{
    ASSERT_EQ(InstallStopSignals(), 0);
    for (int round = 0; round < 2; ++round) {
        // Without this the flag from round 0 would end the wait of round 1 before its signal
        // arrives.
        ClearStopRequestForTest();
        std::atomic<bool> woke{false};
        std::thread waiter([&woke] {
            WaitStopSignal(-1);
            woke = true;
        });
        if (round == 0) RequestStop();
        else kill(getpid(), SIGTERM);
        waiter.join();  // never returns when the stop does not reach the waiter
        EXPECT_TRUE(woke);
        EXPECT_EQ(IsStopRequested(), 1);
    }
    ClearStopRequestForTest();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitStopSignal(60), kWaitStopSignalResult);
    // Ending before 60 ms would mean that the wait had picked up a stop already cleared.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
}

TEST(StopFlag, TermAndIntSignalsSetIt)
{
    for (int sig : {SIGTERM, SIGINT}) {
        ClearStopRequestForTest();
        ASSERT_EQ(InstallStopSignals(), 0);
        raise(sig);
        // No wait is needed: raise returns only after the handler has run in this thread.
        EXPECT_EQ(IsStopRequested(), 1) << sig;
    }
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    ClearStopRequestForTest();
}

TEST(ConsistencyError, DumpsBytesButNeverSensitiveValues)
{
    // The zero at the end shows that the given size decides how much is dumped, not a terminator.
    const uint8_t data[] = {0x01, 0xab, 0x00};
    // A sensitive value prints one "**" for each byte, so its length stays visible but its content
    // does not.
    struct Case { bool sensitive; const char* printed; } cases[] = {
        {false, "Erro Consistencia: campo\n01  ab  00  \n"},
        {true, "Erro Consistencia: campo\n**  **  **  \n"},
    };
    for (const auto& c : cases) {
        fwtest::FdCapture out(1);
        PrintConsistencyError("campo", data, sizeof data, c.sensitive);
        EXPECT_EQ(out.Finish(), c.printed);
    }
}
