// module_startup.cpp - module start-up, the base-directory rule, the short name and the banner.
#include "module_startup.h"

#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "comm_config.h"
#include "ipc_cipher.h"
#include "module_identity.h"
#include "nv_crash.h"
#include "nv_file.h"
#include "nv_filelock.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_random.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_syscall.h"
#include "nv_thread_local.h"
#include "nv_trace.h"
#include "protected_ini.h"
#include "record_cipher.h"
#include "server_core.h"

// Two macros are needed because # does not expand its argument: the outer one expands it first, so
// a __GNUC__ of 13 becomes "13" and not "__GNUC__".
#define NV_STARTUP_STR2(x) #x
#define NV_STARTUP_STR(x) NV_STARTUP_STR2(x)

#include "nv_build_id.h"  // generated at build time: NV_BUILD_ID

#if defined(__x86_64__)
const char kModuleArchitecture[] = "x86-64";
#elif defined(__aarch64__)
const char kModuleArchitecture[] = "arm64";
#elif defined(__i386__)
const char kModuleArchitecture[] = "x86-32";
#else
const char kModuleArchitecture[] = "unknown";
#endif

#if defined(__linux__)
const char kModulePlatform[] = "linux";
#else
const char kModulePlatform[] = "posix";
#endif

#if defined(__clang__)
// Adjacent literals join at compile time, so major version 17 gives "clang17". Clang is tested
// before GCC because it defines __GNUC__ as well.
const char kModuleToolchain[] = "clang" NV_STARTUP_STR(__clang_major__);
#elif defined(__GNUC__)
const char kModuleToolchain[] = "gcc" NV_STARTUP_STR(__GNUC__);
#else
const char kModuleToolchain[] = "cc";
#endif

const char kModuleBuildId[] = NV_BUILD_ID;

namespace {

const char kTraceContext[] = "basico/startup";

// What one start leaves behind for the rest of the process. ModuleStartUp fills everything but the
// instance lock, which LockModuleInstance and ReleaseModuleInstance manage; the accessors at the
// end of the file hand out pointers into it.
struct StartUpState {
    char crashFile[260] = {};
    char crashLabel[64] = {};
    char shortName[kShortNameMax] = {};
    ScramblerConstants scramblers = {};
    NV_MUTEX_OBJ randomMutex = {};  // set up on first use
    NV_RANDOM random = {};
    NV_FILE* instanceLock = nullptr;  // the instance lock's file while it is held
};

StartUpState& State()
{
    // A function-local static is built on the first call, and the language makes that first call
    // thread-safe. It lasts until the process exits, so pointers into it stay valid.
    static StartUpState state;
    return state;
}

// Identity fields may be null, and a null passed to printf's %s is undefined; this turns it into
// an empty string.
const char* Text(const char* s)
{
    return s ? s : "";
}

// Prints one line on standard error and ends the process with exit code 1. The format may use up
// to two %s and no other conversion; printf ignores arguments the format does not use, so callers
// may pass fewer. It never returns, so the code after a call may rely on the check having passed.
[[noreturn]] void Refuse(const char* format, const char* a = "", const char* b = "")
{
    // Pending standard output goes out first, so it does not appear after the refusal.
    std::fflush(stdout);
    std::fprintf(stderr, "ModuleStartUp: ");
    std::fprintf(stderr, format, a, b);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

// A short name names files (the crash report, operator messages): keep it to a plain word.
bool IsUsableShortName(const char* s)
{
    size_t n = 0;
    for (; s[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(s[n]);
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    // An empty name is refused, and the strict comparison leaves room for the final zero byte in a
    // kShortNameMax buffer.
    return n > 0 && n < kShortNameMax;
}

bool IsVersionRequest(const char* arg)
{
    return arg && (std::strcmp(arg, "-v") == 0 || std::strcmp(arg, "--version") == 0);
}

bool IsHelpRequest(const char* arg)
{
    return arg && (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0);
}

const char* ProgramName(const NV_BASICO_META* meta)
{
    // A null argv, a zero argc or a null first entry all yield "", which the usage text replaces
    // with "module".
    const char* name = meta->argv && meta->argc > 0 && meta->argv[0] ? meta->argv[0] : "";
    const char* slash = std::strrchr(name, '/');
    return slash ? slash + 1 : name;
}

// A built-in path as a path inside the tree ("/tarvo/./etc/x" gives "etc/x").
const char* InsideTree(const char* builtInPath)
{
    static const char kPrefix[] = "/tarvo/./";
    return std::strncmp(builtInPath, kPrefix, sizeof kPrefix - 1) == 0 ? builtInPath + sizeof kPrefix - 1 : builtInPath;
}

// The base directory as a full path (it is current), for messages.
const char* BaseDirectoryForMessage(char* buffer, size_t size)
{
    // If the current directory cannot be read, for example because it does not fit the buffer, the
    // message names the configured choice instead.
    if (nv_sys.getcwd(buffer, size)) return buffer;
    return BaseDirectoryChoice(nullptr, buffer, size);
}

// The instance lock's record: "<process id>\t<program>\t<description>\n", so that a refused start
// names the program that holds the module's id. A record of an older build holds the process id
// alone.
constexpr size_t kLockRecordMax = 200;
// The fields of a lock record as text, used only in the refusal message. An empty field means that
// the record did not have it.
struct LockHolder {
    char pid[16] = {};
    char program[64] = {};
    char description[100] = {};
};

// The program's own name (as the shell started it), for the lock record and the refusal.
const char* ProgramName()
{
    const char* name = program_invocation_short_name;
    return name && *name ? name : "module";
}

// Copies one tab-separated field of the record (printable characters only); returns what follows it.
const char* TakeLockField(const char* from, char* out, size_t size, bool digitsOnly)
{
    // Unwanted characters are dropped and an overlong field is cut, but the scan still runs to the
    // delimiter, so the next field starts in the right place.
    size_t n = 0;
    for (; *from && *from != '\t' && *from != '\n'; ++from) {
        const unsigned char c = static_cast<unsigned char>(*from);
        const bool kept = digitsOnly ? (c >= '0' && c <= '9') : (c >= 0x20 && c < 0x7F);
        if (kept && n + 1 < size) out[n++] = char(c);
    }
    out[n] = '\0';
    // Only a tab is stepped over. At a newline or the end the pointer stays, so the remaining
    // fields come out empty: a record of just "812" gives process id 812 and no program or
    // description.
    return *from == '\t' ? from + 1 : from;
}

// The fields must be taken in the order FormatLockRecord writes them, since each call starts where
// the previous one stopped.
void ParseLockRecord(const char* record, LockHolder* holder)
{
    const char* at = TakeLockField(record, holder->pid, sizeof holder->pid, true);
    at = TakeLockField(at, holder->program, sizeof holder->program, false);
    TakeLockField(at, holder->description, sizeof holder->description, false);
}

int FormatLockRecord(char* out, size_t size, unsigned pid, const char* program, const char* description)
{
    const int n = std::snprintf(out, size, "%u\t%s\t%s\n", pid, program, description);
    // snprintf returns the length it wanted, not what it stored. With a 200-byte buffer and 250
    // wanted, this returns 199, the bytes really there, so the caller never writes past the
    // buffer; an encoding error gives 0.
    return n < 0 ? 0 : (size_t(n) < size ? n : int(size) - 1);
}

}  // namespace

// -------------------------------------------------------------------------------------------------

void WriteModuleBanner(const NV_BASICO_META* meta, FILE* out)
{
    if (!meta || !out) return;
    // The date is read by position: copy it so that a short one never reads past its end.
    char date[9] = {};
    // The eight characters are YYYYMMDD and are printed as DD/MM/YYYY from offsets 6, 4 and 0. In
    // a shorter text the missing parts are zero bytes and print as nothing.
    const char* d = Text(meta->buildDate);
    for (size_t i = 0; i < 8 && d[i]; ++i) date[i] = d[i];
    const char* kind = Text(meta->buildKind);
    std::fprintf(out,
                 "Description: %s (%s; %s%c%c; %s; ID:%03d)\nVersion: %s - %.2s/%.2s/%.4s\n"
                 "Company Name: %s\nLegal Copyright: %s\nLegal Trademark: %s\n",
                 Text(meta->description), Text(meta->buildId), Text(meta->architecture), 'r',
                 kind[0] ? kind[0] : '?', Text(meta->toolchain), meta->moduleId, Text(meta->version),
                 date + 6, date + 4, date, Text(meta->companyName), Text(meta->legalNotice),
                 Text(meta->trademark));
}

// The arguments must stay in the order of the format's conversions. Paths, default directory and
// minimum key length come from constants, so the help follows them when they change.
void WriteModuleUsage(const NV_BASICO_META* meta, FILE* out)
{
    if (!meta || !out) return;
    const char* program = ProgramName(meta);
    std::fprintf(out,
                 "Usage: %s [-v | --version | -h | --help]\n"
                 "%s (module %d). The server core starts it with no arguments.\n"
                 "\n"
                 "Options:\n"
                 "  -v, --version   print the identity banner and exit\n"
                 "  -h, --help      print this text and exit\n"
                 "\n"
                 "Environment:\n"
                 "  %-14s  the installation's base directory (default %s)\n"
                 "  TVTRACE         ON prints the start-up steps on the console\n"
                 "  the payload-cipher key variable named in %s: a value of %zu or more\n"
                 "                  characters, the same as the server core's\n"
                 "\n"
                 "Key files under the base directory (owner-only; a missing or malformed one stops\n"
                 "the start with exit code 1):\n"
                 "  %-20s  scrambler constants\n"
                 "  %-20s  protected-file key\n"
                 "  %-20s  record-key bootstrap\n"
                 "  %-20s  payload-cipher key material and the key variable's name\n"
                 "\n"
                 "One process per module on an installation: a second one stops with exit code 1.\n",
                 program[0] ? program : "module", Text(meta->description), meta->moduleId, kBaseDirEnv,
                 kDefaultBaseDir, InsideTree(kIpcCipherKeyPath), kIpcKeyMinValueLength, InsideTree(kScramblerConstantsPath),
                 InsideTree(kProtectedFileKeyPath), kRecordKeySecretFile, InsideTree(kIpcCipherKeyPath));
}

int IsTraceEnabled()
{
    char v[9];  // 9 characters or more do not fit: off
    // The comparison is exact: "on", "1" or an unset variable all leave the trace off.
    return NV_EnvGet(v, sizeof v, "TVTRACE") == NV_SUCCESS && std::strcmp(v, "ON") == 0;
}

// Fills the buffer with the institution's configured short name, or with moduleIdText when that
// name is empty or contains anything but letters, digits, '_' and '-'. The result becomes part of
// a file name, so a slash or dot must not get through.
void ModuleShortName(int moduleId, const char* moduleIdText, char* buffer, size_t size)
{
    if (!buffer || size == 0) return;
    const char* fallback = Text(moduleIdText);
    GetInstitutionShortName(moduleId, "", buffer, size);
    if (!IsUsableShortName(buffer)) {
        // An empty name falls back silently; only a name that was present but unusable is traced.
        if (buffer[0]) {
            NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext,
                                "short name in comuniccnf.bin is not a plain name; the module id is used",
                                __FILE__, __LINE__, 30};
            NV_TraceDispatch(&msg);
        }
        NV_StrCopy(buffer, size, fallback);
    }
}

// Runs the start in a fixed order: identity check, information options, runtime, base directory,
// key files, identity, short name, crash report, random generator. Later steps rest on earlier
// ones, so keep the order. It returns the trace switch (1 or 0); a failed check ends the process
// through Refuse.
int ModuleStartUp(const NV_BASICO_META* meta, size_t size)
{
    // The size shows whether the caller was built with the same record layout. It is checked
    // before any field is read, since a different layout would put the fields elsewhere.
    if (!meta || size != sizeof(NV_BASICO_META)) {
        char got[32], want[32];
        std::snprintf(got, sizeof got, "%zu", size);
        std::snprintf(want, sizeof want, "%zu", sizeof(NV_BASICO_META));
        Refuse("identity record of %s bytes, expected %s", got, want);
    }

    // Handled before the runtime, directory and keys, so the banner and help work without an
    // installation. The first recognised option wins and other arguments are ignored.
    if (meta->argv) {
        for (int i = 1; i < meta->argc; ++i) {
            if (IsVersionRequest(meta->argv[i])) {
                WriteModuleBanner(meta, stdout);
                std::fflush(stdout);
                std::exit(0);
            }
            if (IsHelpRequest(meta->argv[i])) {
                WriteModuleUsage(meta, stdout);
                std::fflush(stdout);
                std::exit(0);
            }
        }
    }

    NV_RuntimeInit();
    StartUpState& s = State();
    // Must come before the relative crash file name "erro/..." is used, because that name depends
    // on the current directory.
    if (SetBaseDirectory(nullptr) != NV_SUCCESS) {
        char fromEnv[kBaseDirMax];
        Refuse("the base directory (%s) cannot be made current; set TARVO_DIR to the installation",
               BaseDirectoryChoice(nullptr, fromEnv, sizeof fromEnv));
    }

    // The installation's key files: without them the module cannot work safely.
    char why[320];
    if (LoadScramblerConstants(ResolveBasePath(kScramblerConstantsPath), &s.scramblers, why, sizeof why) !=
        NV_SUCCESS)
        Refuse("scrambler constants: %s", why);
    ProtectedFileKey pfk;
    NV_RESULT rc = LoadProtectedFileKey(ResolveBasePath(kProtectedFileKeyPath), &pfk, why, sizeof why);
    // The key is loaded here only to prove that it can be. It is wiped before the result is tested
    // because Refuse does not return, so both outcomes erase the stack copy.
    NV_MemWipe(&pfk, sizeof pfk);
    if (rc != NV_SUCCESS) Refuse("protected-file key: %s", why);

    // A module whose main declared no identity (the bank module) is named in operator messages
    // after the id of its identity record, never as module 0.
    if (ModuleIdentityId() == 0) {
        char acquirer[64];
        // The name is copied first because ModuleIdentityAcquirerName returns a pointer into the
        // very buffer that SetModuleIdentity overwrites.
        NV_StrCopy(acquirer, sizeof acquirer, Text(ModuleIdentityAcquirerName()));
        SetModuleIdentity(meta->moduleId, acquirer);
    }

    char idText[16];
    // Module 7 becomes "007", the short name used when none is configured.
    std::snprintf(idText, sizeof idText, "%03d", meta->moduleId);
    ModuleShortName(meta->moduleId, idText, s.shortName, sizeof s.shortName);

    std::snprintf(s.crashFile, sizeof s.crashFile, "erro/%s.dmp", s.shortName);
    // Only the file name is lowered; the stored short name keeps its case. "ABC" gives
    // "erro/abc.dmp".
    NV_StrToLower(s.crashFile);
    std::snprintf(s.crashLabel, sizeof s.crashLabel, "%s_%c(%s)", Text(meta->architecture), 'r',
                  Text(meta->buildId));
    NV_CrashReportSetFile(s.crashFile, 0);
    NV_CrashReportSetLabel(s.crashLabel);

    {
        // The same mutex guards the draws in ModuleRandom32, so no thread can draw while the seed
        // is being set.
        MutexHold lock(&s.randomMutex);
        NV_RandomSeed(&s.random, NV_RandomEntropy());
    }

    const int trace = IsTraceEnabled();
    if (meta->traceFlag) *meta->traceFlag = trace;
    return trace;
}

// Makes this process the only one running the module on the installation, or ends it with a
// message naming the holder. Call it after ModuleStartUp, since the tree named in the messages is
// the current directory. A further call while the lock is held does nothing.
void LockModuleInstance(const NV_BASICO_META* meta)
{
    StartUpState& s = State();
    if (s.instanceLock) return;
    char path[64];
    std::snprintf(path, sizeof path, kModuleLockPathFormat, meta ? meta->moduleId : 0);
    char tree[kBaseDirMax + 64];
    BaseDirectoryForMessage(tree, sizeof tree);
    // The result is not tested: if the directory cannot be used, the open below fails and reports
    // it.
    NV_PathMkdirEx(kOperatorMessageDir, 0, 0700);  // usually there already
    NV_FILE* file = nullptr;
    NV_RESULT rc = NV_FileOpen(&file, path, NV_FILE_READWRITE | NV_FILE_OPEN_ALWAYS, nullptr);
    if (rc != NV_SUCCESS) {
        char why[160];
        std::snprintf(why, sizeof why, "%s (%s)", path, NV_ErrorName(rc));
        Refuse("cannot open the instance lock %s of the installation %s", why, tree);
    }
    rc = NV_FileLockEx(file, 0, 1, 0);
    // This code is taken to mean that another process holds the lock; any other failure is
    // reported further down as an error of the lock itself.
    if (rc == NV_EACCES) {
        // Name the holder as it wrote itself: another program may hold the module's id (the
        // other layout's build, a renamed copy), so this one's own name would be wrong.
        char record[kLockRecordMax] = {};
        // Starts at 0 so that a failed read leaves an empty record, and the message then falls
        // back to the lock's path.
        size_t got = 0;
        NV_FileReadAt(&file, &got, record, sizeof record - 1, 0);
        record[got < sizeof record ? got : sizeof record - 1] = '\0';
        NV_FileClose(&file);
        LockHolder holder;
        ParseLockRecord(record, &holder);
        char what[kLockRecordMax + 96];
        const int id = meta ? meta->moduleId : 0;
        // The message uses as much as the record gives. Program "abc", description "Demo", module
        // 7 and process 812 read "abc (Demo, module 7, process 812)"; without a program only the
        // process is named, and without either, the lock file.
        if (holder.program[0])
            std::snprintf(what, sizeof what, "%s (%s%smodule %d, process %s)", holder.program, holder.description,
                          holder.description[0] ? ", " : "", id, holder.pid[0] ? holder.pid : "unknown");
        else if (holder.pid[0])
            std::snprintf(what, sizeof what, "module %d (process %s)", id, holder.pid);
        else
            std::snprintf(what, sizeof what, "module %d (lock %s held)", id, path);
        char message[sizeof what + sizeof tree + 96];
        std::snprintf(message, sizeof message, "%s is already running on the installation %s; this %s stops", what,
                      tree, ProgramName());
        // The finished text is passed as an argument, not as the format, so a percent sign in a
        // path or description is printed as it stands.
        Refuse("%s", message);
    }
    if (rc != NV_SUCCESS) {
        NV_FileClose(&file);
        char why[160];
        std::snprintf(why, sizeof why, "%s (%s)", path, NV_ErrorName(rc));
        Refuse("cannot take the instance lock %s of the installation %s", why, tree);
    }
    char record[kLockRecordMax];
    const int n = FormatLockRecord(record, sizeof record, NV_ProcessGetId(), ProgramName(),
                                   Text(meta ? meta->description : nullptr));
    size_t written = 0;
    // The old record is cleared only once the lock is held, because until then it describes the
    // running holder. Truncating first also keeps the tail of a longer old record from following a
    // shorter new one.
    NV_FileTruncate(&file, 0);
    NV_FileWriteAt(&file, &written, record, size_t(n), 0);
    NV_FileFlush(&file);
    // The file stays open for as long as the lock is held; a non-null pointer also marks the lock
    // as taken.
    s.instanceLock = file;
}

// Unlocks the same range that LockModuleInstance locked, then closes the file. The null pointer
// makes a second call harmless and lets a later LockModuleInstance take the lock again.
void ReleaseModuleInstance()
{
    StartUpState& s = State();
    if (!s.instanceLock) return;
    NV_FileUnlockEx(s.instanceLock, 0, 1);
    NV_FileClose(&s.instanceLock);
    s.instanceLock = nullptr;
}

// Returns a pointer into the process-wide state, which the caller must not free. It is an empty
// string until ModuleStartUp has built the name.
const char* ModuleCrashReportFile()
{
    return State().crashFile;
}

const char* ModuleCrashReportLabel()
{
    return State().crashLabel;
}

const char* ModuleStartUpShortName()
{
    return State().shortName;
}

// Points at the constants loaded by ModuleStartUp, so it is meaningful only after that call has
// returned.
const ScramblerConstants* ModuleStartUpScramblers()
{
    return &State().scramblers;
}

uint32_t ModuleRandom32()
{
    StartUpState& s = State();
    // Drawing a number changes the generator's state, so concurrent callers take turns.
    // ModuleStartUp must have seeded it first.
    MutexHold lock(&s.randomMutex);
    return NV_Random32(&s.random);
}
