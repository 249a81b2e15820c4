// console_status.h - the console status line, the fatal stops with their codes, the pause of the
// module's loops and its stop flag, and the consistency-error dump.
//
// Fatal codes and their texts (shown on the console status line and left as an operator message):
//   1 "ERRO: Open do arquivo de log de transacoes"        6 "ERRO: Close do arquivo de log de transacoes"
//   2 "ERRO: Criacao do arquivo de log de transacoes"     7 "ERRO: Open do arquivo de erros"
//   3 "ERRO: Leitura do arquivo de log de transacoes"     8 "ERRO: Gravacao do arquivo de erros"
//   4 "ERRO: Gravacao do arquivo de log de transacoes"    9 "ERRO: Criacao do Semaforo"
//   5 "ERRO: Alteracao do arquivo de log de transacoes"
//
// The stop flag is process-wide; RequestStop sets it, and so do SIGTERM and SIGINT once
// InstallStopSignals has run (the module's main calls it), so that a module stops cleanly when
// its service manager or a test asks it to. WaitStopSignal returns early once it is set.
//
// Thread-safety: all functions may be called from any thread; the console writes are not
// serialised against other output.
#pragma once

#include <cstddef>
#include <cstdint>

// Moves the console cursor: "\033[<row>;<column>H", then flushes the console.
void ConsoleGotoXY(uint8_t row, uint8_t column);
// Reads the console input up to a carriage return (or, on this platform's terminals, a line
// feed), then writes the bell character: 1. 0 when the input ends or fails first (nothing
// written), so a module without a console never waits for ever.
int WaitForEnter();

// The text of a fatal code 1..9, or null.
const char* FatalErrorText(int code);

// With the console trace switch on (TVTRACE=ON): row 22 of the terminal is cleared, then shows
// ">> ERRO: <text>. Digite Enter." and is cleared again. Always: the text becomes an operator
// message (function "env_lin_status"). Card numbers in the text are masked on both.
void env_lin_status(const char* text);

// For codes 1 to 9 (low byte of the argument): shows the code's text with env_lin_status and ends
// the process with that exit code. Other codes return without effect.
void FatalErrorExit(int code);

inline constexpr int kWaitStopSignalResult = -3;
// Sleeps ms milliseconds (negative: until the stop flag is set), returning as soon as the stop
// flag is set: the wait is a poll on the process's stop event (an eventfd that the flag's setters,
// the signal handler included, make readable), or, when no event can be made, 100-ms sleeps with
// a look at the flag after each. Returns -3.
int WaitStopSignal(int ms);
// 1 when the stop flag is set, else 0.
int IsStopRequested();
void RequestStop();
// SIGTERM and SIGINT set the stop flag. 0 or the errno of sigaction.
int InstallStopSignals();
// Tests only. The clear also empties the stop event; the descriptor of this process's stop event
// (-1 when none can be made), for a test that counts the waits on it.
void ClearStopRequestForTest();
int StopEventForTest();

// Prints "Erro Consistencia: <text>\n", then each byte as "%02x  " (a field marked sensitive -
// card, track, PIN block, security code - as "**  " instead), then "\n", and flushes standard
// output.
void PrintConsistencyError(const char* text, const void* data, size_t length, bool sensitive);
