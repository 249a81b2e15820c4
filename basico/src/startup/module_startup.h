// module_startup.h - how every module program starts, the installation's base directory and the
// module's identity.
//
// A module's main fills an NV_BASICO_META record and calls ModuleStartUp first thing, before any
// thread exists. The start-up, in order:
//   1. refuses a record whose size is not sizeof(NV_BASICO_META) (exit code 1);
//   2. answers "-v" or "--version" anywhere among the arguments with the banner, and "-h" or
//      "--help" with the usage (WriteModuleUsage); both end the process with exit code 0;
//   3. makes the base directory current (SetBaseDirectory; failure: exit code 1) - from then on
//      every built-in path "/tarvo/./x" is used as "./x" (ResolveBasePath);
//   4. reads the installation's key files under etc/ (scrambler constants, protected-file key);
//      a missing or malformed one ends the process with a message and exit code 1;
//   5. works out the module's short name (ModuleShortName); a module whose main declared no
//      identity (module_identity.h) gets the record's module id as its identity, so that its
//      operator messages carry its id or short name;
//   6. names the crash-report file "erro/<short name, lower case>.dmp" and the crash label
//      "<architecture>_r(<build id>)";
//   7. seeds the process-wide pseudo-random generator with NV_RandomEntropy;
//   8. stores the console trace switch (IsTraceEnabled) through the record's trace-flag pointer
//      and returns it.
// Messages for a refused start go to the standard error; they never hold key values.
//
// The start-up leaves the installation tree as it found it. A module program then takes its
// instance lock (LockModuleInstance) before it creates any queue.
//
// Thread-safety: ModuleStartUp, LockModuleInstance and SetBaseDirectory run on the main thread at
// start-up; ReleaseModuleInstance on the main thread at the end.
// ResolveBasePath, ModuleStartUpScramblers and ModuleRandom32 may be called from any thread
// afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base_directory.h"
#include "nv_result.h"
#include "scramblers.h"

// The identity record, filled by the module's main and only read by the framework. Texts are
// zero-terminated and owned by the caller for the life of the process. Fields and order are the
// module's identity record; on this 64-bit build the pointers are 8 bytes wide, so the size
// check compares with sizeof of this record.
struct NV_BASICO_META {
    const char* version;       // "6.1.1.21"
    const char* description;   // "Modulo Tarvo - Corvanet L0503"
    const char* buildKind;     // "producao" or "legado"; its first letter goes into the banner
    const char* buildId;       // source revision (kModuleBuildId)
    const char* buildDate;     // YYYYMMDD
    const char* architecture;  // kModuleArchitecture
    const char* platform;      // kModulePlatform
    const char* toolchain;     // kModuleToolchain
    const char* companyName;
    const char* legalNotice;
    const char* trademark;
    int32_t moduleType;        // 3 and 5 audit whole requests (POS endpoint)
    int32_t reserved;
    int32_t argc;              // 0 when the record is handed to the POS endpoint
    int32_t moduleId;          // the module's number, also its network number
    char** argv;
    int* traceFlag;            // where the start-up stores the console trace switch (may be null)
};

// What this build is for, as the identity record's words say it.
extern const char kModuleArchitecture[];  // "x86-64" on this build
extern const char kModulePlatform[];      // "linux"
extern const char kModuleToolchain[];     // "gcc12" on this build
extern const char kModuleBuildId[];       // source revision of the build (12 hex digits)

inline constexpr size_t kShortNameMax = 64;

// Runs the start-up described above; returns the trace switch (0 or 1) or ends the process.
int ModuleStartUp(const NV_BASICO_META* meta, size_t size);

// The module's short name: the value of key "%03d" (the module id) in section
// "nomecurtoimutavel" of the protected file "aplic.win/comuniccnf.bin"; the module id text when
// the file cannot be read, the key is missing or empty, or the value is not a usable name (it
// names files: letters, digits, '_' and '-' only, fewer than kShortNameMax characters).
void ModuleShortName(int moduleId, const char* moduleIdText, char* buffer, size_t size);

// 1 when TVTRACE holds exactly "ON", else 0 (also when missing or 9 characters or longer).
int IsTraceEnabled();

// Writes the banner ("Description: ...\nVersion: ...\n...") to out. Missing texts print empty;
// a date shorter than 8 characters prints what it has.
void WriteModuleBanner(const NV_BASICO_META* meta, FILE* out);

// Writes the usage text: the program's name (last part of argv[0]), the description, the options
// "-v"/"--version" and "-h"/"--help", the environment (TARVO_DIR, TVTRACE, the payload-cipher key
// variable) and the key files under etc/ that a start needs.
void WriteModuleUsage(const NV_BASICO_META* meta, FILE* out);

// The instance lock of a module on an installation: an exclusive lock on byte 0 of
// "tmp/modulo<id, %03d>.lock" under the base directory (created owner-only with tmp/ when missing;
// the holder writes into it its process id, its program's name and its description). Only one process of a
// module id may run on one tree: their queue names would collide (the L0503 and L0502 builds are
// both module 5). A lock held by another process ends this one with exit code 1 and a message
// naming the program that holds it, as that program wrote itself, its process and the tree; a lock
// file that cannot be opened ends it the same way. The lock belongs to the open file: it ends with
// ReleaseModuleInstance or with the process. Taking it again in a process that holds it does
// nothing. Call after ModuleStartUp.
void LockModuleInstance(const NV_BASICO_META* meta);
void ReleaseModuleInstance();
inline constexpr char kModuleLockPathFormat[] = "tmp/modulo%03d.lock";

// What the start-up set up (valid after a successful ModuleStartUp).
const char* ModuleCrashReportFile();   // "erro/<short name>.dmp"
const char* ModuleCrashReportLabel();  // "<architecture>_r(<build id>)"
const char* ModuleStartUpShortName();
const ScramblerConstants* ModuleStartUpScramblers();
// A draw of the process-wide pseudo-random generator (seeded by the start-up; locked).
uint32_t ModuleRandom32();

