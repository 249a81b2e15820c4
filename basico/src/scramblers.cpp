// scramblers.cpp - the module's scramblers, the audit-key derivation, CRC-16, the check letters,
// and the loader of the installation's scrambler constants.
#include "scramblers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_syscall.h"
#include "nv_trace.h"

namespace {

// Loads byte constants from a protected text file and uses them to transform audit records, ticket
// text, host messages and digit text in place. LoadScramblerConstants reads and parses the file
// into a ScramblerConstants, which the transforms take by const reference as their only shared
// input. One table of names and lengths serves both the parser and FormatScramblerConstants. The
// chains feed each output byte into the next and PermuteBytes undoes itself, so the unscramblers
// for ticket, host and digit text run their scrambler's steps backwards.
const char kTraceContext[] = "basico/scramblers";

// ---------------------------------------------------------------------------------------------
// Constants file

enum Field : int {
    kPermuteModulus,
    kDigitPermuteModulus,
    kAuditInitial,
    kAuditXor,
    kAuditAdd,
    kTicketXor,
    kTicketAdd,
    kHostXor,
    kHostAdd,
    kDigitXor,
    kDigitAdd,
    kAuditKey,
    // Must stay last: it sizes kFields and the parser's seen array and ends the loops over the
    // fields.
    kFieldCount,
};

struct FieldInfo {
    const char* name;
    size_t bytes;  // value length in bytes (hex digits / 2)
    bool required;
};

// Rows are indexed by Field, so they must keep the enum's order. A new field needs an enumerator,
// a row here and a case in FieldAddress.
const FieldInfo kFields[kFieldCount] = {
    {"permute-modulus", 1, true}, {"digit-permute-modulus", 1, true},
    {"audit-initial", 1, true},   {"audit-xor", 1, true},
    {"audit-add", 1, true},       {"ticket-xor", 1, true},
    {"ticket-add", 1, true},      {"host-xor", 1, true},
    {"host-add", 1, true},        {"digit-xor", 1, true},
    {"digit-add", 1, true},       {"audit-key", 16, false},
};

// The default case stands for kAuditKey, so a field added without its own case would be written
// over the audit key.
uint8_t* FieldAddress(ScramblerConstants* k, int field)
{
    switch (field) {
    case kPermuteModulus: return &k->permuteModulus;
    case kDigitPermuteModulus: return &k->digitPermuteModulus;
    case kAuditInitial: return &k->auditInitial;
    case kAuditXor: return &k->auditXor;
    case kAuditAdd: return &k->auditAdd;
    case kTicketXor: return &k->ticketXor;
    case kTicketAdd: return &k->ticketAdd;
    case kHostXor: return &k->hostXor;
    case kHostAdd: return &k->hostAdd;
    case kDigitXor: return &k->digitXor;
    case kDigitAdd: return &k->digitAdd;
    default: return k->auditKey;
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void SetWhy(char* why, size_t whySize, const char* format, ...)
{
    if (!why || whySize == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whySize, format, args);
    va_end(args);
}

// Parses the text into *out. Returns 0 or 74 with the reason in why.
NV_RESULT ParseConstants(const char* path, const char* text, size_t length, ScramblerConstants* out,
                         char* why, size_t whySize)
{
    // Marks the names met so far; it catches duplicates, then missing required fields, and finally
    // sets hasAuditKey.
    bool seen[kFieldCount] = {};
    int lineNo = 0;
    size_t pos = 0;
    while (pos < length) {
        ++lineNo;
        size_t end = pos;
        while (end < length && text[end] != '\n') ++end;
        size_t lineLen = end - pos;
        const char* line = text + pos;
        // Steps over the newline. After a last line without one, pos ends at length + 1, which
        // still stops the loop.
        pos = end + 1;
        if (lineLen && line[lineLen - 1] == '\r') --lineLen;
        if (lineLen == 0 || line[0] == '#') continue;

        const char* eq = static_cast<const char*>(std::memchr(line, '=', lineLen));
        if (!eq) {
            SetWhy(why, whySize, "%s: line %d: expected name=value", path, lineNo);
            return NV_EBADMSG;
        }
        size_t nameLen = size_t(eq - line);
        int field = -1;
        for (int f = 0; f < kFieldCount; ++f)
            if (std::strlen(kFields[f].name) == nameLen && std::memcmp(kFields[f].name, line, nameLen) == 0)
                field = f;
        if (field < 0) {
            SetWhy(why, whySize, "%s: line %d: unknown name", path, lineNo);
            return NV_EBADMSG;
        }
        if (seen[field]) {
            SetWhy(why, whySize, "%s: line %d: %s given twice", path, lineNo, kFields[field].name);
            return NV_EBADMSG;
        }
        seen[field] = true;

        const char* value = eq + 1;
        // Spaces are not trimmed, so one after the value counts as a digit and fails the length
        // test. For "audit-xor=5a" the line has 12 characters and the name 9, which leaves 12 - 9
        // - 1 = 2.
        size_t valueLen = lineLen - nameLen - 1;
        size_t bytes = kFields[field].bytes;
        if (valueLen != 2 * bytes) {
            SetWhy(why, whySize, "%s: line %d: %s needs %u hexadecimal digits", path, lineNo,
                   kFields[field].name, unsigned(2 * bytes));
            return NV_EBADMSG;
        }
        // Values go straight into *out, so a later error leaves it partly filled;
        // LoadScramblerConstants wipes it in that case.
        uint8_t* dst = FieldAddress(out, field);
        for (size_t i = 0; i < bytes; ++i) {
            int hi = HexValue(value[2 * i]), lo = HexValue(value[2 * i + 1]);
            if (hi < 0 || lo < 0) {
                SetWhy(why, whySize, "%s: line %d: %s is not hexadecimal", path, lineNo, kFields[field].name);
                return NV_EBADMSG;
            }
            dst[i] = uint8_t(hi * 16 + lo);
        }
    }
    for (int f = 0; f < kFieldCount; ++f) {
        if (kFields[f].required && !seen[f]) {
            SetWhy(why, whySize, "%s: %s missing", path, kFields[f].name);
            return NV_EBADMSG;
        }
    }
    // PermuteBytes takes a modulus of 0 as "do not reduce", so a 00 here would silently change the
    // step rule instead of failing.
    if (out->permuteModulus == 0 || out->digitPermuteModulus == 0) {
        SetWhy(why, whySize, "%s: a permutation modulus is 00", path);
        return NV_EBADMSG;
    }
    out->hasAuditKey = seen[kAuditKey];
    return NV_SUCCESS;
}

// Reads the whole file (at most kScramblerConstantsMaxFileSize bytes) after checking that it is
// a regular file owned by us and closed to group and others.
NV_RESULT ReadProtectedFile(const char* path, char* buffer, size_t* length, char* why, size_t whySize)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one; the type check that refuses both can only run after the open.
    int fd = nv_sys.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0) {
        // Saved first, because formatting the message may change errno before NV_LIBC_FAIL gets
        // it.
        int err = errno;
        SetWhy(why, whySize, "%s: cannot open: %s", path, std::strerror(err));
        return NV_LIBC_FAIL(kTraceContext, "open", err);
    }
    NV_RESULT rc = NV_SUCCESS;
    struct stat st;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the path is replaced meanwhile.
    if (nv_sys.fstat(fd, &st) != 0) {
        int err = errno;
        SetWhy(why, whySize, "%s: cannot stat: %s", path, std::strerror(err));
        rc = NV_LIBC_FAIL(kTraceContext, "fstat", err);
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
    } else if (size_t(st.st_size) > kScramblerConstantsMaxFileSize) {
        SetWhy(why, whySize, "%s: larger than %u bytes", path, unsigned(kScramblerConstantsMaxFileSize));
        rc = NV_EFBIG;
    }
    size_t got = 0;
    // Skipped when a check above failed. While it runs, got is at most the limit, so at least one
    // byte is requested and a read of 0 can only mean end of file.
    while (rc == NV_SUCCESS) {
        // One byte of room past the limit tells a file that grew after the stat.
        ssize_t n = nv_sys.read(fd, buffer + got, kScramblerConstantsMaxFileSize + 1 - got);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            SetWhy(why, whySize, "%s: cannot read: %s", path, std::strerror(err));
            rc = NV_LIBC_FAIL(kTraceContext, "read", err);
        } else if (n == 0) {
            break;
        } else {
            got += size_t(n);
            if (got > kScramblerConstantsMaxFileSize) {
                SetWhy(why, whySize, "%s: larger than %u bytes", path, unsigned(kScramblerConstantsMaxFileSize));
                rc = NV_EFBIG;
            }
        }
    }
    nv_sys.close(fd);
    *length = got;
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Chains

// Forward chain shared by the ticket and host scramblers: a = a ^ ((b ^ x) + add).
void ChainForward(uint8_t* p, size_t n, uint8_t x, uint8_t add)
{
    // Each output byte is the next one's chain value, starting from 0. With x = 0x0F and add = 1,
    // bytes 41 42 become 4F 01: (41 ^ 0F) + 1 = 4F, then 4F ^ ((42 ^ 0F) + 1) = 4F ^ 4E = 01.
    uint8_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        a = uint8_t(a ^ uint8_t((p[i] ^ x) + add));
        p[i] = a;
    }
}

void ChainBackward(uint8_t* p, size_t n, uint8_t x, uint8_t add)
{
    uint8_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        // The scrambled byte is kept before it is overwritten, since it is the chain value for the
        // next position.
        uint8_t c = p[i];
        p[i] = uint8_t(uint8_t((a ^ c) - add) ^ x);
        a = c;
    }
}

}  // namespace

// -------------------------------------------------------------------------------------------------

NV_RESULT LoadScramblerConstants(const char* path, ScramblerConstants* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        SetWhy(why, whySize, "no scrambler constants file named");
        return NV_EINVAL;
    }
    char text[kScramblerConstantsMaxFileSize + 1];
    size_t length = 0;
    NV_RESULT rc = ReadProtectedFile(path, text, &length, why, whySize);
    if (rc == NV_SUCCESS) rc = ParseConstants(path, text, length, out, why, whySize);
    // The text holds the constants in hexadecimal, so the stack copy is wiped on success and
    // failure alike.
    NV_MemWipe(text, sizeof text);
    if (rc != NV_SUCCESS) NV_MemWipe(out, sizeof *out);
    return rc;
}

NV_RESULT FormatScramblerConstants(const ScramblerConstants& k, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    // FieldAddress takes a non-const pointer, so it works on a copy, which is wiped on both ways
    // out.
    ScramblerConstants copy = k;
    size_t used = 0;
    for (int f = 0; f < kFieldCount; ++f) {
        if (f == kAuditKey && !k.hasAuditKey) continue;
        const uint8_t* v = FieldAddress(&copy, f);
        char hex[33];
        // Each call writes two digits and a NUL that the next pair overwrites; 16 bytes need 32
        // digits and one NUL, hence hex[33].
        for (size_t i = 0; i < kFields[f].bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", v[i]);
        int n = std::snprintf(buffer + used, size - used, "%s=%s\n", kFields[f].name, hex);
        NV_MemWipe(hex, sizeof hex);
        // A cut-off line counts as failure, and the whole buffer is wiped so that no partial set
        // is left. "host-add=0f" with its newline is 12 characters and needs 13 bytes of room.
        if (n < 0 || size_t(n) >= size - used) {
            NV_MemWipe(buffer, size);
            buffer[0] = '\0';
            NV_MemWipe(&copy, sizeof copy);
            return NV_ERANGE;
        }
        used += size_t(n);
    }
    NV_MemWipe(&copy, sizeof copy);
    return NV_SUCCESS;
}

// Swaps bytes i and length - i, with i starting at 1 and growing by a step taken from the middle
// byte. Neither byte 0 nor the middle byte moves, so a second call finds the same step and
// restores the buffer.
void PermuteBytes(size_t length, void* buffer, unsigned modulus)
{
    if (length < 3 || !buffer) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const size_t m = length - 1;
    const size_t h = m / 2;
    const unsigned s = p[h];
    // For length 10 the middle is p[4]; if it holds 0x35 (53) and the modulus is 2, the step is 53
    // % 2 + 1 = 2, so 1 swaps with 9 and 3 with 7.
    const size_t step = (modulus ? s % modulus : s) + 1;
    for (size_t i = 1, j = m; i < h; i += step, j -= step) {
        if (j != h) {
            uint8_t t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
    }
}

uint16_t Crc16(size_t length, const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Starts at 0 and shifts the high bit out first, so zero length gives 0. The single byte 01
    // becomes 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc = uint16_t(crc ^ (uint16_t(p[i]) << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
    return crc;
}

void DeriveAuditKey(const ScramblerConstants& k, uint8_t out[16], const void* recordKey)
{
    // Holds the audit key in bytes 0-15, the record key in 16-23 and the derived key in 24-39.
    uint8_t work[40];
    std::memcpy(work, k.auditKey, 16);
    std::memcpy(work + 16, recordKey, 8);
    for (size_t i = 0; i < 8; ++i) {
        // Each CRC also covers the words already derived: 24 bytes for the first, 38 for the last.
        uint16_t c = Crc16(24 + 2 * i, work);
        // The low byte goes first. With the high byte first, a CRC over data followed by its own
        // CRC is 0, so every word after the first would be 0.
        work[24 + 2 * i] = uint8_t(c);
        work[25 + 2 * i] = uint8_t(c >> 8);
    }
    std::memcpy(out, work + 24, 16);
    NV_MemWipe(work, sizeof work);
}

void ScrambleAuditRecord(const ScramblerConstants& k, void* record, size_t length, const void* recordKey)
{
    if (!record || length == 0) return;
    uint8_t* p = static_cast<uint8_t*>(record);
    const uint8_t* key = static_cast<const uint8_t*>(recordKey);

    if (!k.hasAuditKey) {
        uint8_t a = k.auditInitial;
        for (size_t i = 0; i < length; ++i) {
            // The record key repeats every 8 bytes, and the previous output byte is mixed in, so
            // equal input bytes need not give equal output.
            a = uint8_t((key[i % 8] ^ p[i] ^ a ^ k.auditXor) + k.auditAdd);
            p[i] = a;
        }
        return;
    }

    PermuteBytes(length, p, k.permuteModulus);
    // The tail step below reaches 8 bytes back from the end, so shorter records must stop here.
    if (length < 8) return;
    uint8_t d[16];
    DeriveAuditKey(k, d, recordKey);
    const size_t blocks = length / 8;
    // The mode argument alternates 0, 1 by block, and the 8-byte key window starts at offset 0, 4
    // or 8 of the 16 derived bytes.
    for (size_t b = 0; b < blocks; ++b)
        NV_DesEcbBlock(int(b & 1), p + 8 * b, d + 4 * (b % 3), p + 8 * b);
    // Covers the leftover bytes by overlapping the last whole block. At length 20 the blocks are
    // 0-7 and 8-15 and this one is 12-19, so bytes 12-15 go through twice and the order matters.
    if (length % 8) NV_DesEcbBlock(0, p + length - 8, d, p + length - 8);
    NV_MemWipe(d, sizeof d);
}

void CipherAuditRecord(const ScramblerConstants& k, void* record, size_t length, const void* recordKey)
{
    ScrambleAuditRecord(k, record, length, recordKey);
}

void ScrambleTicketText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (buffer) ChainForward(static_cast<uint8_t*>(buffer), length, k.ticketXor, k.ticketAdd);
}

void UnscrambleTicketText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (buffer) ChainBackward(static_cast<uint8_t*>(buffer), length, k.ticketXor, k.ticketAdd);
}

void ScrambleHostMessage(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer) return;
    ChainForward(static_cast<uint8_t*>(buffer), length, k.hostXor, k.hostAdd);
    // Must follow the chain: UnscrambleHostMessage permutes first, reading the step from the
    // middle byte of the scrambled text.
    PermuteBytes(length, buffer, k.permuteModulus);
}

void UnscrambleHostMessage(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer) return;
    PermuteBytes(length, buffer, k.permuteModulus);
    ChainBackward(static_cast<uint8_t*>(buffer), length, k.hostXor, k.hostAdd);
}

int ScrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer || length == 0) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Text that does not start with a digit is left alone, and its first byte is returned. This
    // includes text already scrambled, whose first byte is a letter a-j.
    if (p[0] < '0' || p[0] > '9') return p[0];

    PermuteBytes(length, p, k.digitPermuteModulus);  // position 0 never moves
    const uint8_t d = uint8_t(p[0] & 0x0F);
    p[0] = uint8_t('a' + d);
    uint8_t c = d;
    for (size_t i = 1; i < length; ++i) {
        // At i = 1, d ^ c is 0. With digitXor 01 and digitAdd 02, a '7' (37) gives (37 + 1) ^ 01 =
        // 39, then 39 + 02 = 3B.
        c = uint8_t(uint8_t(uint8_t((d ^ c) + p[i] + 1) ^ k.digitXor) + k.digitAdd);
        p[i] = c;
    }
    return p[length - 1];
}

void UnscrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The letter a-j left by ScrambleDigitText both marks scrambled text and carries the first
    // digit.
    if (p[0] < 'a' || p[0] > 'j') return;

    const uint8_t d = uint8_t(p[0] - 'a');
    p[0] = uint8_t('0' + d);
    uint8_t c = d;
    for (size_t i = 1; i < length; ++i) {
        uint8_t q = p[i];
        // Undoes the steps from the outside in: 3B - 02 = 39, 39 ^ 01 = 38, 38 - 0 - 1 = 37, with
        // the same constants.
        p[i] = uint8_t(uint8_t(uint8_t(q - k.digitAdd) ^ k.digitXor) - (d ^ c) - 1);
        c = q;
    }
    PermuteBytes(length, p, k.digitPermuteModulus);
}

int ComputeCheckLetters(const char digits[16], char letters[2])
{
    uint8_t a = 0;
    for (int g = 0; g < 4; ++g) {
        const char* q = digits + 4 * g;
        // Kept modulo 256, with each group's result carried into the next by the factor 97.
        // Fifteen zeros and a final 1 give a = 1, hence the letters "ab".
        a = uint8_t(87 * (q[0] & 15) + 49 * (q[1] & 15) + 7 * (q[2] & 15) + (q[3] & 15) + 97 * a);
    }
    const char first = char('a' + a / 16), second = char('a' + a % 16);
    // Compared before the letters are overwritten, so the caller must pass initialised letters and
    // loses the old ones even on a mismatch.
    const int match = letters[0] == first && letters[1] == second;
    letters[0] = first;
    letters[1] = second;
    return match;
}
