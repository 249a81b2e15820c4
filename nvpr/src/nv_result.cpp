// nv_result.cpp - result-code names and the two error translations.
#include "nv_result.h"

#include "nv_profile.h"

#include <cerrno>

// Foreign error numbers are brought into the runtime's single NV_ code space here, and codes are
// turned into text for messages. A Win32 error or a C-library errno value goes through its own
// translator, and the resulting code can then be given to NV_ErrorName; Windows exception codes
// have a separate name table and no translation. Both translators send what they do not know to
// NV_ERROR_GENERIC, so the original number cannot be recovered from the result. The name functions
// return string literals, which callers must not free or change. The one piece of process state
// read is the runtime profile, for code 307.
NV_RESULT NV_ErrorFromWin32(uint32_t error)
{
    // These are Win32 numbers, which overlap the code space with other meanings: 12 gives
    // NV_EINVAL here, while NV_ErrorName calls code 12 NV_ENOMEM. An untranslated Win32 error must
    // therefore never be passed on as a result.
    switch (error) {
    case 0: return NV_SUCCESS;
    case 1: case 12: case 13: case 87: case 131: return NV_EINVAL;
    case 2: case 3: case 15: case 18: case 53: case 67: case 161: case 206: return NV_ENOENT;
    case 4: return NV_EMFILE;
    // This value lies inside the 19 to 36 range tested after the switch, so without its own case a
    // sharing conflict would come out as NV_EACCES, like its neighbours 31 and 33.
    case 32: return NV_ERROR_SHARING_VIOLATION;
    case 5: case 16: case 65: case 82: case 83: case 108: case 132: case 158: case 167:
        return NV_EACCES;
    case 6: case 114: case 130: return NV_EBADF;
    case 7: case 8: case 9: case 1816: return NV_ENOMEM;
    case 10: return NV_E2BIG;
    case 11: return NV_ENOEXEC;
    case 17: return NV_EXDEV;
    case 80: case 183: return NV_EEXIST;
    case 89: case 164: case 215: return NV_EAGAIN;
    case 104: return NV_EINTR;
    case 109: return NV_EPIPE;
    case 112: return NV_ENOSPC;
    // Three separate Win32 timeouts (semaphore, wait and general) meet in one code, so callers
    // need to test for only one.
    case 121: case 258: case 1460: return NV_ETIMEDOUT;
    case 122: return NV_ENOBUFS;
    case 128: case 129: return NV_ECHILD;
    case 145: return NV_ENOTEMPTY;
    case 998: return NV_EFAULT;
    default: break;
    }
    if (error >= 19 && error <= 36) return NV_EACCES;  // 32 was taken above
    // Both ends are included: 188 and 202 give NV_ENOEXEC, while 187 and 203 fall through to the
    // generic code.
    if (error >= 188 && error <= 202) return NV_ENOEXEC;
    // A non-zero error without a mapping still ends as a failure code, never as NV_SUCCESS.
    return NV_ERROR_GENERIC;
}

NV_RESULT NV_ErrorFromErrno(int err)
{
    // The C library here numbers errno like the code space, so the values the runtime knows
    // keep their number: EPERM..ERANGE (less ENOTBLK and ETXTBSY, which the runtime never
    // names as C-library errors), EDEADLK, ENAMETOOLONG, ENOLCK, ENOSYS, ENOTEMPTY and EILSEQ.
    // Anything else is a generic platform error; code that expects a particular socket or
    // timing outcome returns its NV_ code directly.
    switch (err) {
    // Both values are below ERANGE (15 and 26 on Linux), so they must be caught before the range
    // test, which would otherwise return them unchanged.
    case ENOTBLK:
    case ETXTBSY:
        return NV_ERROR_GENERIC;
    // From here to EILSEQ the values lie above ERANGE on Linux, where the range test would turn
    // them into NV_ERROR_GENERIC; each one to be kept needs its own case.
    case EDEADLK: return NV_EDEADLK;
    case ENAMETOOLONG: return NV_ENAMETOOLONG;
    case ENOLCK: return NV_ENOLCK;
    case ENOSYS: return NV_ENOSYS;
    case ENOTEMPTY: return NV_ENOTEMPTY;
    case EILSEQ: return NV_EILSEQ;
    default: break;
    }
    // An errno of 0 passes through as 0, which is success, so a caller on a failure path must hand
    // over the errno it saved. ENOENT (2) stays 2, ECONNREFUSED (111) becomes NV_ERROR_GENERIC
    // although code 111 has a name, and negative values fail the lower bound.
    if (err >= 0 && err <= ERANGE) return err;
    return NV_ERROR_GENERIC;
}

// The result is never null. Numbers in the gaps, such as 41, 58, 123 to 300 or 510, reach the
// default. Each number has one name, so errno aliases share it: on Linux EWOULDBLOCK equals EAGAIN
// and shows as NV_EAGAIN.
const char* NV_ErrorName(NV_RESULT code)
{
    switch (code) {
    case 0: return "NV_SUCCESS";
    case 1: return "NV_EPERM";
    case 2: return "NV_ENOENT";
    case 3: return "NV_ESRCH";
    case 4: return "NV_EINTR";
    case 5: return "NV_EIO";
    case 6: return "NV_ENXIO";
    case 7: return "NV_E2BIG";
    case 8: return "NV_ENOEXEC";
    case 9: return "NV_EBADF";
    case 10: return "NV_ECHILD";
    case 11: return "NV_EAGAIN";
    case 12: return "NV_ENOMEM";
    case 13: return "NV_EACCES";
    case 14: return "NV_EFAULT";
    case 15: return "NV_ENOTBLK";
    case 16: return "NV_EBUSY";
    case 17: return "NV_EEXIST";
    case 18: return "NV_EXDEV";
    case 19: return "NV_ENODEV";
    case 20: return "NV_ENOTDIR";
    case 21: return "NV_EISDIR";
    case 22: return "NV_EINVAL";
    case 23: return "NV_ENFILE";
    case 24: return "NV_EMFILE";
    case 25: return "NV_ENOTTY";
    case 26: return "NV_ETXTBSY";
    case 27: return "NV_EFBIG";
    case 28: return "NV_ENOSPC";
    case 29: return "NV_ESPIPE";
    case 30: return "NV_EROFS";
    case 31: return "NV_EMLINK";
    case 32: return "NV_EPIPE";
    case 33: return "NV_EDOM";
    case 34: return "NV_ERANGE";
    case 35: return "NV_EDEADLK";
    case 36: return "NV_ENAMETOOLONG";
    case 37: return "NV_ENOLCK";
    case 38: return "NV_ENOSYS";
    case 39: return "NV_ENOTEMPTY";
    case 40: return "NV_ELOOP";
    case 42: return "NV_ENOMSG";
    case 43: return "NV_EIDRM";
    case 44: return "NV_ECHRNG";
    case 45: return "NV_EL2NSYNC";
    case 46: return "NV_EL3HLT";
    case 47: return "NV_EL3RST";
    case 48: return "NV_ELNRNG";
    case 49: return "NV_EUNATCH";
    case 50: return "NV_ENOCSI";
    case 51: return "NV_EL2HLT";
    case 52: return "NV_EBADE";
    case 53: return "NV_EBADR";
    case 54: return "NV_EXFULL";
    case 55: return "NV_ENOANO";
    case 56: return "NV_EBADRQC";
    case 57: return "NV_EBADSLT";
    case 59: return "NV_EBFONT";
    case 60: return "NV_ENOSTR";
    case 61: return "NV_ENODATA";
    case 62: return "NV_ETIME";
    case 63: return "NV_ENOSR";
    case 64: return "NV_ENONET";
    case 65: return "NV_ENOPKG";
    case 66: return "NV_EREMOTE";
    case 67: return "NV_ENOLINK";
    case 68: return "NV_EADV";
    case 69: return "NV_ESRMNT";
    case 70: return "NV_ECOMM";
    case 71: return "NV_EPROTO";
    case 72: return "NV_EMULTIHOP";
    case 73: return "NV_EDOTDOT";
    case 74: return "NV_EBADMSG";
    case 75: return "NV_EOVERFLOW";
    case 76: return "NV_ENOTUNIQ";
    case 77: return "NV_EBADFD";
    case 78: return "NV_EREMCHG";
    case 79: return "NV_ELIBACC";
    case 80: return "NV_ELIBBAD";
    case 81: return "NV_ELIBSCN";
    case 82: return "NV_ELIBMAX";
    case 83: return "NV_ELIBEXEC";
    case 84: return "NV_EILSEQ";
    case 85: return "NV_ERESTART";
    case 86: return "NV_ESTRPIPE";
    case 87: return "NV_EUSERS";
    case 88: return "NV_ENOTSOCK";
    case 89: return "NV_EDESTADDRREQ";
    case 90: return "NV_EMSGSIZE";
    case 91: return "NV_EPROTOTYPE";
    case 92: return "NV_ENOPROTOOPT";
    case 93: return "NV_EPROTONOSUPPORT";
    case 94: return "NV_ESOCKTNOSUPPORT";
    case 95: return "NV_EOPNOTSUPP";
    case 96: return "NV_EPFNOSUPPORT";
    case 97: return "NV_EAFNOSUPPORT";
    case 98: return "NV_EADDRINUSE";
    case 99: return "NV_EADDRNOTAVAIL";
    case 100: return "NV_ENETDOWN";
    case 101: return "NV_ENETUNREACH";
    case 102: return "NV_ENETRESET";
    case 103: return "NV_ECONNABORTED";
    case 104: return "NV_ECONNRESET";
    case 105: return "NV_ENOBUFS";
    case 106: return "NV_EISCONN";
    case 107: return "NV_ENOTCONN";
    case 108: return "NV_ESHUTDOWN";
    case 109: return "NV_ETOOMANYREFS";
    case 110: return "NV_ETIMEDOUT";
    case 111: return "NV_ECONNREFUSED";
    case 112: return "NV_EHOSTDOWN";
    case 113: return "NV_EHOSTUNREACH";
    case 114: return "NV_EALREADY";
    case 115: return "NV_EINPROGRESS";
    case 116: return "NV_ESTALE";
    case 117: return "NV_EUCLEAN";
    case 118: return "NV_ENOTNAM";
    case 119: return "NV_ENAVAIL";
    case 120: return "NV_EISNAM";
    case 121: return "NV_EREMOTEIO";
    case 122: return "NV_EDQUOT";
    case 301: return "NV_FINISHED";
    case 302: return "NV_ERROR_BUFFER_POSITION";
    case 303: return "NV_CONTINUE";
    case 304: return "NV_NOTFOUND";
    case 305: return "NV_NEGREQUEST";
    case 306: return "NV_ECOSMIC";
    // The profile is read on each call, so the name follows whichever profile is selected at that
    // moment.
    case 307: return NV_RuntimeProfile()->integrityCodeUnnamed ? "NV_ERROR_UNKNOWN" : "NV_EINTEGRITY";
    case 401: return "NV_ABANDONED";
    case 402: return "NV_ERROR_SHARING_VIOLATION";
    case 403: return "NV_WSANOTINITIALISED";
    case 500: return "NV_EAI_GENERIC";
    case 501: return "NV_EAI_BADFLAGS";
    case 502: return "NV_EAI_NONAME";
    case 503: return "NV_EAI_AGAIN";
    case 504: return "NV_EAI_FAIL";
    case 505: return "NV_EAI_NODATA";
    case 506: return "NV_EAI_FAMILY";
    case 507: return "NV_EAI_SOCKTYPE";
    case 508: return "NV_EAI_SERVICE";
    case 509: return "NV_EAI_ADDRFAMILY";
    case 512: return "NV_EAI_OVERFLOW";
    case 1000: return "NV_ERROR_GENERIC_SOCKET";
    case 1001: return "NV_ERROR_GENERIC";
    // This differs from NV_ERROR_GENERIC: that is the name of code 1001, while this text means the
    // number itself has no entry.
    default: return "NV_ERROR_UNKNOWN";
    }
}

// The whole 32-bit value must match. The codes have the top bit set, so one held as a signed int
// is negative, but it converts back correctly: -1073741819 becomes 0xC0000005, the access
// violation.
const char* NV_ExceptionName(uint32_t code)
{
    switch (code) {
    case 0x80000002u: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case 0x80000003u: return "EXCEPTION_BREAKPOINT";
    case 0x80000004u: return "EXCEPTION_SINGLE_STEP";
    case 0xC0000005u: return "EXCEPTION_ACCESS_VIOLATION";
    case 0xC0000006u: return "EXCEPTION_IN_PAGE_ERROR";
    case 0xC000001Du: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case 0xC0000025u: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    case 0xC0000026u: return "EXCEPTION_INVALID_DISPOSITION";
    case 0xC000008Cu: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case 0xC000008Du: return "EXCEPTION_FLT_DENORMAL_OPERAND";
    case 0xC000008Eu: return "EXCEPTION_FLT_DIVIDE_BY_ZERO";
    case 0xC000008Fu: return "EXCEPTION_FLT_INEXACT_RESULT";
    case 0xC0000090u: return "EXCEPTION_FLT_INVALID_OPERATION";
    case 0xC0000091u: return "EXCEPTION_FLT_OVERFLOW";
    case 0xC0000092u: return "EXCEPTION_FLT_STACK_CHECK";
    case 0xC0000093u: return "EXCEPTION_FLT_UNDERFLOW";
    case 0xC0000094u: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case 0xC0000095u: return "EXCEPTION_INT_OVERFLOW";
    case 0xC0000096u: return "EXCEPTION_PRIV_INSTRUCTION";
    case 0xC00000FDu: return "EXCEPTION_STACK_OVERFLOW";
    default: return "EXCEPTION_UNKNOWN";
    }
}
