// nv_result.h - the runtime's result-code space.
//
// Every runtime operation reports an NV_RESULT: 0 is success, 1..122 follow the Linux errno
// numbering, and the runtime adds its own codes from 301 on. Platform failures are translated
// where they happen (NV_ErrorFromErrno for this platform's C library, NV_ErrorFromWin32 where the
// platform layer reproduces a Win32-style outcome). All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t NV_RESULT;

enum : NV_RESULT {
    NV_SUCCESS = 0,
    NV_OK = 0,
    NV_EPERM = 1,
    NV_ENOENT = 2,
    NV_ESRCH = 3,
    NV_EINTR = 4,
    NV_EIO = 5,
    NV_ENXIO = 6,
    NV_E2BIG = 7,
    NV_ENOEXEC = 8,
    NV_EBADF = 9,
    NV_ECHILD = 10,
    NV_EAGAIN = 11,
    NV_ENOMEM = 12,
    NV_EACCES = 13,
    NV_EFAULT = 14,
    NV_ENOTBLK = 15,
    NV_EBUSY = 16,
    NV_EEXIST = 17,
    NV_EXDEV = 18,
    NV_ENODEV = 19,
    NV_ENOTDIR = 20,
    NV_EISDIR = 21,
    NV_EINVAL = 22,
    NV_ENFILE = 23,
    NV_EMFILE = 24,
    NV_ENOTTY = 25,
    NV_ETXTBSY = 26,
    NV_EFBIG = 27,
    NV_ENOSPC = 28,
    NV_ESPIPE = 29,
    NV_EROFS = 30,
    NV_EMLINK = 31,
    NV_EPIPE = 32,
    NV_EDOM = 33,
    NV_ERANGE = 34,
    NV_EDEADLK = 35,
    NV_ENAMETOOLONG = 36,
    NV_ENOLCK = 37,
    NV_ENOSYS = 38,
    NV_ENOTEMPTY = 39,
    NV_ELOOP = 40,
    NV_ENOMSG = 42,
    NV_EIDRM = 43,
    NV_ECHRNG = 44,
    NV_EL2NSYNC = 45,
    NV_EL3HLT = 46,
    NV_EL3RST = 47,
    NV_ELNRNG = 48,
    NV_EUNATCH = 49,
    NV_ENOCSI = 50,
    NV_EL2HLT = 51,
    NV_EBADE = 52,
    NV_EBADR = 53,
    NV_EXFULL = 54,
    NV_ENOANO = 55,
    NV_EBADRQC = 56,
    NV_EBADSLT = 57,
    NV_EBFONT = 59,
    NV_ENOSTR = 60,
    NV_ENODATA = 61,
    NV_ETIME = 62,
    NV_ENOSR = 63,
    NV_ENONET = 64,
    NV_ENOPKG = 65,
    NV_EREMOTE = 66,
    NV_ENOLINK = 67,
    NV_EADV = 68,
    NV_ESRMNT = 69,
    NV_ECOMM = 70,
    NV_EPROTO = 71,
    NV_EMULTIHOP = 72,
    NV_EDOTDOT = 73,
    NV_EBADMSG = 74,
    NV_EOVERFLOW = 75,
    NV_ENOTUNIQ = 76,
    NV_EBADFD = 77,
    NV_EREMCHG = 78,
    NV_ELIBACC = 79,
    NV_ELIBBAD = 80,
    NV_ELIBSCN = 81,
    NV_ELIBMAX = 82,
    NV_ELIBEXEC = 83,
    NV_EILSEQ = 84,
    NV_ERESTART = 85,
    NV_ESTRPIPE = 86,
    NV_EUSERS = 87,
    NV_ENOTSOCK = 88,
    NV_EDESTADDRREQ = 89,
    NV_EMSGSIZE = 90,
    NV_EPROTOTYPE = 91,
    NV_ENOPROTOOPT = 92,
    NV_EPROTONOSUPPORT = 93,
    NV_ESOCKTNOSUPPORT = 94,
    NV_EOPNOTSUPP = 95,
    NV_EPFNOSUPPORT = 96,
    NV_EAFNOSUPPORT = 97,
    NV_EADDRINUSE = 98,
    NV_EADDRNOTAVAIL = 99,
    NV_ENETDOWN = 100,
    NV_ENETUNREACH = 101,
    NV_ENETRESET = 102,
    NV_ECONNABORTED = 103,
    NV_ECONNRESET = 104,
    NV_ENOBUFS = 105,
    NV_EISCONN = 106,
    NV_ENOTCONN = 107,
    NV_ESHUTDOWN = 108,
    NV_ETOOMANYREFS = 109,
    NV_ETIMEDOUT = 110,
    NV_ECONNREFUSED = 111,
    NV_EHOSTDOWN = 112,
    NV_EHOSTUNREACH = 113,
    NV_EALREADY = 114,
    NV_EINPROGRESS = 115,
    NV_ESTALE = 116,
    NV_EUCLEAN = 117,
    NV_ENOTNAM = 118,
    NV_ENAVAIL = 119,
    NV_EISNAM = 120,
    NV_EREMOTEIO = 121,
    NV_EDQUOT = 122,
    NV_FINISHED = 301,
    NV_ERROR_BUFFER_POSITION = 302,
    NV_CONTINUE = 303,
    NV_NOTFOUND = 304,
    NV_NEGREQUEST = 305,
    NV_ECOSMIC = 306,
    NV_EINTEGRITY = 307,
    NV_ABANDONED = 401,
    NV_ERROR_SHARING_VIOLATION = 402,
    NV_WSANOTINITIALISED = 403,
    NV_EAI_GENERIC = 500,
    NV_EAI_BADFLAGS = 501,
    NV_EAI_NONAME = 502,
    NV_EAI_AGAIN = 503,
    NV_EAI_FAIL = 504,
    NV_EAI_NODATA = 505,
    NV_EAI_FAMILY = 506,
    NV_EAI_SOCKTYPE = 507,
    NV_EAI_SERVICE = 508,
    NV_EAI_ADDRFAMILY = 509,
    NV_EAI_OVERFLOW = 512,
    NV_ERROR_GENERIC_SOCKET = 1000,
    NV_ERROR_GENERIC = 1001,
};

// Win32 error code (as GetLastError or a wait result gives it) to NV_RESULT.
NV_RESULT NV_ErrorFromWin32(uint32_t error);
// errno value of this platform's C library to NV_RESULT.
NV_RESULT NV_ErrorFromErrno(int err);
// Constant name of a code ("NV_ENOENT"), or "NV_ERROR_UNKNOWN". Static text, never freed.
const char* NV_ErrorName(NV_RESULT code);
// Name of a Windows structured-exception code, or "EXCEPTION_UNKNOWN".
const char* NV_ExceptionName(uint32_t code);

// ---- Error-text sources ---------------------------------------------------------------------
// Four sources of "the last error and its text": 0 the C library (the thread's errno and the C
// library's message for it), 1 the platform (on this platform also errno, with a trailing CR LF
// cut from the text), 2 and 3 set by the program. Each source: (code out, code size, text out,
// text size) -> 0; a code pointer needs a code size of 4 (else 22, nothing written); the text is
// cut to the buffer and its last byte always becomes a terminator. Null buffers are skipped.
typedef NV_RESULT (*NV_ERROR_SOURCE_FN)(void* code, size_t codeSize, char* text, size_t textSize);
NV_RESULT NV_ErrorSetSource2(NV_ERROR_SOURCE_FN function);  // null clears
NV_RESULT NV_ErrorSetSource3(NV_ERROR_SOURCE_FN function);  // null clears
// The source's function; null for a number above 3 or an unset source.
NV_ERROR_SOURCE_FN NV_ErrorGetSource(unsigned number);
// The source's result, or 38 (NV_ENOSYS) when there is no such source.
NV_RESULT NV_ErrorGetText(unsigned number, void* code, size_t codeSize, char* text, size_t textSize);
