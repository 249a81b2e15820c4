// nv_crash.h - crash reports and the two exception slots.
//
// A fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) reaches the runtime's handler, which
// runs on a per-thread alternate stack (so a stack overflow is reported too) and calls the
// functions in the exception slots: slot 0 writes the crash report, slot 1 is the exception trace
// hook of the trace dispatch. The signal is described by the Windows-style exception code that
// the report prints (SIGSEGV 0xC0000005 EXCEPTION_ACCESS_VIOLATION, integer division by zero
// 0xC0000094, ...). Afterwards the default action runs: the process dies by the signal.
//
// The report is plain text appended to the file named by NV_CrashReportSetFile ("stderr" = the
// standard error; empty = no reports): a dashed banner with the time, the process label, the
// "Falha ..." line, the x86-64 registers and the call stack. It is written with async-signal-safe
// calls only (open, write, close, clock_gettime and a call-stack walk preloaded at set-up).
//
// Thread-safety: the settings and the slots are changed at start-up, before other threads exist.
// Two threads crashing at once append two reports to the same file without coordination.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "nv_result.h"

// What the platform says about one exception.
struct NV_EXCEPTION_RECORD {
    uint32_t code;             // Windows-style exception code
    int32_t signo;
    int32_t sigCode;           // si_code
    const void* address;       // the instruction that raised it
    const void* faultAddress;  // the data address of a memory fault (si_addr)
};

struct NV_EXCEPTION_POINTERS {
    NV_EXCEPTION_RECORD* record;
    void* context;             // ucontext_t of the interrupted thread
    size_t contextSize;
    const siginfo_t* info;
};

// A slot function; returns 0 so that the remaining slots run and the default action follows.
typedef int32_t (*NV_EXCEPTION_FN)(NV_EXCEPTION_POINTERS* pointers);

enum {
    NV_EXCEPTION_SLOT_CRASH = 0,
    NV_EXCEPTION_SLOT_TRACE = 1,
    NV_EXCEPTION_SLOTS = 2,
};

enum : int32_t {
    NV_EXCEPTION_SLOT_FREE = 0,
    NV_EXCEPTION_SLOT_FILTER = 1,    // called by the runtime's filter, in slot order
    NV_EXCEPTION_SLOT_VECTORED = 2,  // registered ahead of the filter, newest first
};

enum : uint32_t {
    NV_CRASH_REGISTERS = 0x100,
    NV_CRASH_CALL_STACK = 0x200,
};

enum { NV_CRASH_TARGET_MAX = 259, NV_CRASH_LABEL_MAX = 255 };

// Target (null = empty, cut to 259 characters) and options (0 = registers and call stack). A
// non-empty target puts the crash handler into slot 0; an empty one clears the slot. Returns 0.
NV_RESULT NV_CrashReportSetFile(const char* target, uint32_t options);
// The process label printed under the banner (null = empty, cut to 255 characters). Returns 0.
NV_RESULT NV_CrashReportSetLabel(const char* label);
// Install (function) or remove (null) a slot's function. 22 for an unknown slot.
NV_RESULT NV_ExceptionSlotSet(int slot, NV_EXCEPTION_FN function);
int32_t NV_ExceptionSlotState(int slot);
// Write one report. The record is used when recordSize is sizeof(NV_EXCEPTION_RECORD), the
// registers when contextSize is sizeof(ucontext_t). Async-signal-safe.
NV_RESULT NV_CrashReportWrite(const char* target, const NV_EXCEPTION_RECORD* record,
                              size_t recordSize, const void* context, size_t contextSize,
                              uint32_t options);
// At the start of every runtime thread: the thread's alternate signal stack, and the handler
// again when the runtime's filter is in use without vectored registration.
void NV_ExceptionFilterReinstall();

// The exception code the report prints for a signal and its si_code.
uint32_t NV_ExceptionCodeFromSignal(int signo, int sigCode);

// ---- Hex dumps and the thread's stack (nv_crash_dump.cpp) ------------------------------------

// Flags of the hex dump.
enum : uint32_t {
    NV_HEXDUMP_ADDRESS = 0x01,  // address column: absolute address of the line, 8 hex digits
    NV_HEXDUMP_ALIGN = 0x02,    // the first line starts at the address's column within 16 bytes
    NV_HEXDUMP_OFFSET = 0x04,   // (without 0x01) address column: offset from the data's start,
                                // in as many byte pairs of digits as length + 1 needs
    NV_HEXDUMP_CHARS = 0x08,    // character column
    NV_HEXDUMP_TEXT = 0x10,     // a length of 0 means strlen(data) + 1
};
enum { NV_HEXDUMP_LINE_MAX = 79 };

// Formats the line that starts at *offset (null: offset 0, nothing written back) into buffer
// (no terminator) and advances *offset past the bytes it shows: the address column, up to 16
// bytes as lower-case hex pairs (a second blank after every eighth column) and the character
// column ('.' for bytes outside 32..126). At or past the end: "0x" and the address only (nothing
// without an address column). A buffer below the line's minimum gets size - 1 '*'. Returns the
// characters written.
size_t NV_HexDumpLine(char* buffer, size_t size, size_t* offset, const void* data, size_t length,
                      uint32_t flags);
// Line writer of NV_HexDump.
typedef void (*NV_HEXDUMP_WRITER)(const char* line, size_t length, void* user);
// Every line of the range, then the closing line (the address after the end).
void NV_HexDump(NV_HEXDUMP_WRITER writer, void* user, const void* data, size_t length, uint32_t flags);
// The title's first 79 characters (when not empty), then the dump, to standard error, each line
// with a newline.
void NV_HexDumpStderr(const char* title, const void* data, size_t length, uint32_t flags);

// The calling thread's information block (its stack's base, the highest address, and limit, the
// lowest), read from the platform once per thread; null when the platform does not give it.
struct NV_THREAD_INFO_BLOCK {
    const void* stackBase;
    const void* stackLimit;
};
const NV_THREAD_INFO_BLOCK* NV_ThreadInfoBlock();
// 0 and the stack's size (base - limit); 38 and 0 without an information block or when the
// limit lies above the base.
NV_RESULT NV_ThreadStackSize(size_t* size);
