// secret_file.cpp - the checks and the shared format of the installation's owner-only key files.
#include "secret_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

// The format attribute lets the compiler check each call's arguments against the format, which is
// parameter 3, with the values from parameter 4 on. It sits on a separate declaration because GCC
// does not take it after the parameter list of a definition.
void SetWhy(char* why, size_t whySize, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A null why or a zero size makes this a no-op, so callers pass their reasons without testing
// first. A longer reason is cut to whySize - 1 characters and still terminated.
void SetWhy(char* why, size_t whySize, const char* format, ...)
{
    if (!why || whySize == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whySize, format, args);
    va_end(args);
}

// Accepts both letter cases, although FormatSecretField writes lower case: 'f' and 'F' both give
// 15. Anything else gives -1, so callers test the sign before combining digits.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Plain range comparisons keep the result independent of the locale. Lower-case letters are
// refused.
bool IsNameChar(char c)
{
    return IsDigit(c) || (c >= 'A' && c <= 'Z') || c == '_';
}

// Counts characters in the file, not bytes at dst: a Hex field of size 16 takes 32, a Digits or
// Name field of size 16 takes 16.
size_t ValueLength(const SecretField& f)
{
    return f.kind == SecretFieldKind::Hex ? 2 * f.size : f.size;
}

// Checks and stores one value. Returns false with the reason in why.
bool StoreValue(const char* path, int lineNo, const SecretField& f, const char* value, size_t valueLen,
                char* why, size_t whySize)
{
    switch (f.kind) {
    case SecretFieldKind::Hex: {
        // The exact length is settled before the loop, so value[2 * i + 1] stays inside the value
        // and dst gets exactly f.size bytes.
        if (valueLen != 2 * f.size) {
            SetWhy(why, whySize, "%s: line %d: %s needs %u hexadecimal digits", path, lineNo, f.name,
                   unsigned(2 * f.size));
            return false;
        }
        uint8_t* dst = static_cast<uint8_t*>(f.dst);
        for (size_t i = 0; i < f.size; ++i) {
            int hi = HexValue(value[2 * i]), lo = HexValue(value[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                SetWhy(why, whySize, "%s: line %d: %s is not hexadecimal", path, lineNo, f.name);
                return false;
            }
            // "3f" becomes 3 * 16 + 15 = 63. Bytes are stored as they are decoded, so a bad digit
            // further on leaves the earlier ones in dst.
            dst[i] = uint8_t(hi * 16 + lo);
        }
        return true;
    }
    case SecretFieldKind::Digits:
    case SecretFieldKind::Name: {
        const bool digits = f.kind == SecretFieldKind::Digits;
        bool ok = valueLen == f.size;
        // A wrong length skips the loop, and the first bad character ends it. The leading-digit
        // rule belongs to Name alone: "A1" passes, "1A" does not.
        for (size_t i = 0; ok && i < valueLen; ++i)
            ok = digits ? IsDigit(value[i]) : IsNameChar(value[i]) && !(i == 0 && IsDigit(value[i]));
        if (!ok) {
            if (digits)
                SetWhy(why, whySize, "%s: line %d: %s needs %u decimal digits", path, lineNo, f.name,
                       unsigned(f.size));
            else
                SetWhy(why, whySize,
                       "%s: line %d: %s needs %u characters of A-Z, 0-9 and _, not starting with a digit",
                       path, lineNo, f.name, unsigned(f.size));
            return false;
        }
        char* dst = static_cast<char*>(f.dst);
        std::memcpy(dst, value, valueLen);
        // The terminator lands at index f.size, so a text destination needs f.size + 1 characters.
        // Unlike Hex, nothing is written until the whole value has passed.
        dst[valueLen] = '\0';
        return true;
    }
    }
    return false;
}

}  // namespace

NV_RESULT ReadOwnerOnlyFile(const char* path, char* buffer, size_t limit, size_t* length,
                            const char* traceContext, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (length) *length = 0;
    if (!path || !*path || !buffer || !length || limit > kSecretFileMaxSize) {
        SetWhy(why, whySize, "no key file named");
        return NV_EINVAL;
    }
    const char* ctx = traceContext ? traceContext : "vezudered/secret";
    // The file is opened before it is judged, so the checks and the reads concern the same file
    // even if the path is replaced meanwhile. O_NONBLOCK keeps a FIFO without a writer from
    // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one; both are
    // then refused as not regular.
    int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        // errno is saved at once, because the calls that build the reason may change it.
        int err = errno;
        SetWhy(why, whySize, "%s: cannot open: %s", path, std::strerror(err));
        return NV_LIBC_FAIL(ctx, "open", err);
    }
    NV_RESULT rc = NV_SUCCESS;
    struct stat st;
    if (nv_sys.fstat(fd, &st) != 0) {
        int err = errno;
        SetWhy(why, whySize, "%s: cannot stat: %s", path, std::strerror(err));
        rc = NV_LIBC_FAIL(ctx, "fstat", err);
    } else if (!S_ISREG(st.st_mode)) {
        SetWhy(why, whySize, "%s: not a regular file", path);
        rc = NV_EACCES;
    } else if (st.st_uid != nv_sys.geteuid()) {
        SetWhy(why, whySize, "%s: not owned by the user running the module", path);
        rc = NV_EACCES;
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        SetWhy(why, whySize, "%s: open to group or others (mode %04o); it must be 0600 or 0400", path,
               unsigned(st.st_mode & 07777));
        rc = NV_EACCES;
    } else if (uint64_t(st.st_size) > limit) {
        SetWhy(why, whySize, "%s: larger than %u bytes", path, unsigned(limit));
        rc = NV_EFBIG;
    }
    size_t got = 0;
    // A failed check skips this loop, so no byte of a refused file is read. At the top of each
    // pass got is at most limit, so at least one byte is requested and a result of 0 can only mean
    // end of file.
    while (rc == NV_SUCCESS) {
        // One byte of room past the limit tells a file that grew after the stat.
        ssize_t n = nv_sys.read(fd, buffer + got, limit + 1 - got);
        if (n < 0) {
            int err = errno;
            // An interrupted read is retried with got unchanged.
            if (err == EINTR) continue;
            SetWhy(why, whySize, "%s: cannot read: %s", path, std::strerror(err));
            rc = NV_LIBC_FAIL(ctx, "read", err);
        } else if (n == 0) {
            break;
        } else {
            got += size_t(n);
            if (got > limit) {
                SetWhy(why, whySize, "%s: larger than %u bytes", path, unsigned(limit));
                rc = NV_EFBIG;
            }
        }
    }
    nv_sys.close(fd);
    if (rc != NV_SUCCESS) {
        // Wipes what was read before the failure; got is still 0 when a check failed.
        NV_MemWipe(buffer, got);
        got = 0;
    }
    *length = got;
    return rc;
}

NV_RESULT ParseSecretFields(const char* path, const char* text, size_t length,
                            const SecretField* fields, size_t count, bool* seen, char* why,
                            size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!path) path = "";
    // Cleared before the first possible refusal and filled only on success, so a failed parse
    // reports no names as seen.
    if (seen)
        for (size_t f = 0; f < count; ++f) seen[f] = false;
    // Which fields were given, without needing the caller's array.
    const size_t kMaxFields = 64;
    bool given[kMaxFields] = {};
    if (count > kMaxFields || (!text && length)) {
        SetWhy(why, whySize, "%s: bad field table", path);
        return NV_EINVAL;
    }

    int lineNo = 0;
    size_t pos = 0;
    while (pos < length) {
        ++lineNo;
        size_t end = pos;
        while (end < length && text[end] != '\n') ++end;
        size_t lineLen = end - pos;
        const char* line = text + pos;
        // Steps over the newline. After a last line without one, pos becomes length + 1, which
        // also ends the loop.
        pos = end + 1;
        if (lineLen && line[lineLen - 1] == '\r') --lineLen;
        // Skipped lines have already been counted, so reported line numbers match a text editor's.
        // A line holding just a CR is empty by now.
        if (lineLen == 0 || line[0] == '#') continue;

        // The first '=' ends the name. A later one stays in the value, where no field kind accepts
        // it.
        const char* eq = static_cast<const char*>(std::memchr(line, '=', lineLen));
        if (!eq) {
            SetWhy(why, whySize, "%s: line %d: expected name=value", path, lineNo);
            return NV_EBADMSG;
        }
        const size_t nameLen = size_t(eq - line);
        size_t field = count;
        // Comparing lengths first keeps a mere prefix from matching and memcmp inside both
        // strings. field stays at count when nothing matches.
        for (size_t f = 0; f < count; ++f)
            if (std::strlen(fields[f].name) == nameLen && std::memcmp(fields[f].name, line, nameLen) == 0)
                field = f;
        if (field == count) {
            SetWhy(why, whySize, "%s: line %d: unknown name", path, lineNo);
            return NV_EBADMSG;
        }
        if (given[field]) {
            SetWhy(why, whySize, "%s: line %d: %s given twice", path, lineNo, fields[field].name);
            return NV_EBADMSG;
        }
        given[field] = true;
        // For "KEY=12" lineLen is 6 and nameLen 3, which leaves 6 - 3 - 1 = 2 characters of value.
        if (!StoreValue(path, lineNo, fields[field], eq + 1, lineLen - nameLen - 1, why, whySize))
            return NV_EBADMSG;
    }
    for (size_t f = 0; f < count; ++f) {
        if (fields[f].required && !given[f]) {
            SetWhy(why, whySize, "%s: %s missing", path, fields[f].name);
            return NV_EBADMSG;
        }
    }
    if (seen)
        for (size_t f = 0; f < count; ++f) seen[f] = given[f];
    return NV_SUCCESS;
}

NV_RESULT LoadSecretFile(const char* path, const SecretField* fields, size_t count, bool* seen,
                         const char* traceContext, char* why, size_t whySize)
{
    // The extra byte is the room ReadOwnerOnlyFile needs to notice a file above the limit.
    char text[kSecretFileMaxSize + 1];
    size_t length = 0;
    NV_RESULT rc = ReadOwnerOnlyFile(path, text, kSecretFileMaxSize, &length, traceContext, why, whySize);
    if (rc == NV_SUCCESS) rc = ParseSecretFields(path, text, length, fields, count, seen, why, whySize);
    // Reached after success and failure alike, so keep any new exit below it.
    NV_MemWipe(text, sizeof text);
    return rc;
}

NV_RESULT FormatSecretField(const SecretField& field, char* buffer, size_t size, size_t* used)
{
    if (!buffer || !used || *used >= size || !field.name || !field.dst) return NV_ERANGE;
    const size_t nameLen = std::strlen(field.name);
    const size_t valueLen = ValueLength(field);
    // Counts the name, '=', the value, the newline and the terminator: a 3-letter name with a
    // 16-byte Hex value needs 3 + 1 + 32 + 1 + 1 = 38. The earlier *used >= size test keeps the
    // subtraction from wrapping.
    if (nameLen + 1 + valueLen + 1 + 1 > size - *used) return NV_ERANGE;
    char* p = buffer + *used;
    std::memcpy(p, field.name, nameLen);
    p += nameLen;
    *p++ = '=';
    if (field.kind == SecretFieldKind::Hex) {
        static const char kHex[] = "0123456789abcdef";
        const uint8_t* v = static_cast<const uint8_t*>(field.dst);
        for (size_t i = 0; i < field.size; ++i) {
            *p++ = kHex[v[i] >> 4];
            *p++ = kHex[v[i] & 15];
        }
    } else {
        // A text shorter than its size is written as it is (and refused when read back).
        const char* v = static_cast<const char*>(field.dst);
        // Bounded by field.size, so the source text need not be terminated. *used will leave out
        // the terminator written below, and the next field overwrites it.
        size_t n = 0;
        while (n < field.size && v[n]) ++n;
        std::memcpy(p, v, n);
        p += n;
    }
    *p++ = '\n';
    *p = '\0';
    *used = size_t(p - buffer);
    return NV_SUCCESS;
}

NV_RESULT FormatSecretFields(const SecretField* fields, size_t count, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    buffer[0] = '\0';
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    for (size_t i = 0; i < count && rc == NV_SUCCESS; ++i) rc = FormatSecretField(fields[i], buffer, size, &used);
    if (rc != NV_SUCCESS) {
        // Fields formatted before the failing one are already in the buffer, so all of it is
        // wiped, not just the tail.
        NV_MemWipe(buffer, size);
        buffer[0] = '\0';
    }
    return rc;
}
