// Result codes: the two translations and the name tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "nv_result.h"

// The rows probe both sides of the places where the answer changes. 19, 31, 33 and 36 give
// NV_EACCES, with 32 picked out between them, and 37 falls back to the generic code; likewise 188
// and 202 give NV_ENOEXEC while 187 and 203 do not.
TEST(ResultCodes, Win32TranslationTable)
{
    struct Case { uint32_t win32; NV_RESULT expected; } cases[] = {
        {0, NV_SUCCESS},  {1, NV_EINVAL},   {87, NV_EINVAL},     {131, NV_EINVAL},
        {2, NV_ENOENT},   {206, NV_ENOENT}, {4, NV_EMFILE},      {5, NV_EACCES},
        {19, NV_EACCES},  {31, NV_EACCES},  {32, NV_ERROR_SHARING_VIOLATION},
        {33, NV_EACCES},  {36, NV_EACCES},  {37, NV_ERROR_GENERIC}, {6, NV_EBADF},
        {8, NV_ENOMEM},   {1816, NV_ENOMEM}, {10, NV_E2BIG},     {11, NV_ENOEXEC},
        {187, NV_ERROR_GENERIC}, {188, NV_ENOEXEC}, {202, NV_ENOEXEC}, {203, NV_ERROR_GENERIC},
        {17, NV_EXDEV},   {80, NV_EEXIST},  {183, NV_EEXIST},    {215, NV_EAGAIN},
        {104, NV_EINTR},  {109, NV_EPIPE},  {112, NV_ENOSPC},    {121, NV_ETIMEDOUT},
        {258, NV_ETIMEDOUT}, {1460, NV_ETIMEDOUT}, {122, NV_ENOBUFS}, {129, NV_ECHILD},
        {145, NV_ENOTEMPTY}, {998, NV_EFAULT}, {999, NV_ERROR_GENERIC}, {0xFFFFFFFFu, NV_ERROR_GENERIC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NV_ErrorFromWin32(c.win32), c.expected) << "win32 error " << c.win32;
}

// Host errno constants go to the code of the same name. ENOTBLK and ETXTBSY are real errno values
// that still get the generic code, as do the negative and the very large number.
TEST(ResultCodes, ErrnoTranslationKeepsKnownValues)
{
    struct Case { int err; NV_RESULT expected; } cases[] = {
        {0, NV_SUCCESS},          {ENOENT, NV_ENOENT},        {EACCES, NV_EACCES},
        {ERANGE, NV_ERANGE},      {EDEADLK, NV_EDEADLK},      {ENAMETOOLONG, NV_ENAMETOOLONG},
        {ENOLCK, NV_ENOLCK},      {ENOSYS, NV_ENOSYS},        {ENOTEMPTY, NV_ENOTEMPTY},
        {EILSEQ, NV_EILSEQ},      {ENOTBLK, NV_ERROR_GENERIC}, {ETXTBSY, NV_ERROR_GENERIC},
        {-1, NV_ERROR_GENERIC},   {5000, NV_ERROR_GENERIC},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NV_ErrorFromErrno(c.err), c.expected) << "errno " << c.err;
}

// Codes are written as numbers, which pins the numeric values as well as the strings.
TEST(ResultCodes, Names)
{
    EXPECT_STREQ(NV_ErrorName(0), "NV_SUCCESS");
    EXPECT_STREQ(NV_ErrorName(2), "NV_ENOENT");
    EXPECT_STREQ(NV_ErrorName(122), "NV_EDQUOT");
    EXPECT_STREQ(NV_ErrorName(301), "NV_FINISHED");
    EXPECT_STREQ(NV_ErrorName(402), "NV_ERROR_SHARING_VIOLATION");
    EXPECT_STREQ(NV_ErrorName(512), "NV_EAI_OVERFLOW");
    EXPECT_STREQ(NV_ErrorName(1001), "NV_ERROR_GENERIC");
    // Gaps such as 510 and 511, just below the named 512, and the negative code get a printable
    // string and not null.
    for (NV_RESULT unnamed : {41, 58, 123, 300, 308, 510, 511, 999, -1})
        EXPECT_STREQ(NV_ErrorName(unnamed), "NV_ERROR_UNKNOWN") << unnamed;
}

// The lookup needs an exact code: 0xC0000007, two above the access violation, is unknown, and so
// is 0.
TEST(ResultCodes, ExceptionNames)
{
    EXPECT_STREQ(NV_ExceptionName(0xC0000005u), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_STREQ(NV_ExceptionName(0xC00000FDu), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_STREQ(NV_ExceptionName(0x80000003u), "EXCEPTION_BREAKPOINT");
    EXPECT_STREQ(NV_ExceptionName(0xC0000007u), "EXCEPTION_UNKNOWN");
    EXPECT_STREQ(NV_ExceptionName(0), "EXCEPTION_UNKNOWN");
}
