// scramblers.cpp - the module's scramblers, the audit-key derivation, CRC-16, the check letters,
// and the loader of the installation's scrambler constants.
#include "scramblers.h"

#include <cstdio>
#include <cstring>

#include "nv_crypto.h"
#include "nv_memory.h"
#include "secret_file.h"

namespace {

// Scrambles buffers in place with per-installation constants. LoadScramblerConstants must fill the
// ScramblerConstants record first, because the routines take their XOR bytes, addends and moduli
// from it. Ticket, host and digit texts go through a byte chain, with PermuteBytes added for the
// latter two, and each has a reverse that undoes the steps in opposite order. Audit records go one
// way only: PrepareAuditRecordKeys derives keys from the record key, then
// CipherAuditRecordWithKeys applies them. No mutable state is kept between calls.
const char kTraceContext[] = "basico/scramblers";

// ---------------------------------------------------------------------------------------------
// Constants file (format and checks shared with the other key files: secret_file.h)

enum Field : int {
    // These values index both the field table and the seen array, and their order is the order in
    // which FormatScramblerConstants writes the lines. A new field goes before kFieldCount and
    // needs its own entry in BindFields.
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
    kFieldCount,
};

// The file's fields, bound to the record they are read into or written from.
void BindFields(ScramblerConstants* k, SecretField (&f)[kFieldCount])
{
    // Each entry holds the name, the kind, the size in bytes, whether the field is required, and
    // the target. The targets point into *k, so the table is usable only while that record lives.
    const SecretFieldKind hex = SecretFieldKind::Hex;
    f[kPermuteModulus] = {"permute-modulus", hex, 1, true, &k->permuteModulus};
    f[kDigitPermuteModulus] = {"digit-permute-modulus", hex, 1, true, &k->digitPermuteModulus};
    f[kAuditInitial] = {"audit-initial", hex, 1, true, &k->auditInitial};
    f[kAuditXor] = {"audit-xor", hex, 1, true, &k->auditXor};
    f[kAuditAdd] = {"audit-add", hex, 1, true, &k->auditAdd};
    f[kTicketXor] = {"ticket-xor", hex, 1, true, &k->ticketXor};
    f[kTicketAdd] = {"ticket-add", hex, 1, true, &k->ticketAdd};
    f[kHostXor] = {"host-xor", hex, 1, true, &k->hostXor};
    f[kHostAdd] = {"host-add", hex, 1, true, &k->hostAdd};
    f[kDigitXor] = {"digit-xor", hex, 1, true, &k->digitXor};
    f[kDigitAdd] = {"digit-add", hex, 1, true, &k->digitAdd};
    f[kAuditKey] = {"audit-key", hex, 16, false, k->auditKey};
}

// ---------------------------------------------------------------------------------------------
// Chains

// Forward chain shared by the ticket and host scramblers: a = a ^ ((b ^ x) + add).
void ChainForward(uint8_t* p, size_t n, uint8_t x, uint8_t add)
{
    uint8_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        a = uint8_t(a ^ uint8_t((p[i] ^ x) + add));
        p[i] = a;
    }
}

// Undoes ChainForward given the same x and add. With x 0x0F and add 1, the bytes 30 30 become 40
// 00 going forward; here 00^40 gives 40, less 1 is 3F, and ^0F is 30, then 40^00 gives 30 again.
void ChainBackward(uint8_t* p, size_t n, uint8_t x, uint8_t add)
{
    uint8_t a = 0;
    for (size_t i = 0; i < n; ++i) {
        // The scrambled byte is saved before it is overwritten, since the next position chains on
        // it and not on the recovered byte.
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
        if (why && whySize) std::snprintf(why, whySize, "no scrambler constants file named");
        return NV_EINVAL;
    }
    SecretField fields[kFieldCount];
    BindFields(out, fields);
    bool seen[kFieldCount];
    NV_RESULT rc = LoadSecretFile(path, fields, kFieldCount, seen, kTraceContext, why, whySize);
    // A modulus of 00 is well-formed hex, so it needs its own check after parsing; PermuteBytes
    // would otherwise take it as 256.
    if (rc == NV_SUCCESS && (out->permuteModulus == 0 || out->digitPermuteModulus == 0)) {
        if (why && whySize) std::snprintf(why, whySize, "%s: a permutation modulus is 00", path);
        rc = NV_EBADMSG;
    }
    if (rc == NV_SUCCESS) {
        out->hasAuditKey = seen[kAuditKey];
    } else {
        // A failure part-way may already have stored some fields, key bytes included, so the whole
        // record is cleared.
        NV_MemWipe(out, sizeof *out);
    }
    return rc;
}

NV_RESULT FormatScramblerConstants(const ScramblerConstants& k, char* buffer, size_t size)
{
    if (!buffer || size == 0) return NV_ERANGE;
    buffer[0] = '\0';
    // BindFields needs a writable record, hence this copy of the const one; it holds the audit key
    // and is wiped below.
    ScramblerConstants copy = k;
    SecretField fields[kFieldCount];
    BindFields(&copy, fields);
    size_t used = 0;
    NV_RESULT rc = NV_SUCCESS;
    for (int f = 0; f < kFieldCount && rc == NV_SUCCESS; ++f) {
        if (f == kAuditKey && !k.hasAuditKey) continue;
        rc = FormatSecretField(fields[f], buffer, size, &used);
    }
    NV_MemWipe(&copy, sizeof copy);
    if (rc != NV_SUCCESS) {
        // Lines written before the failure may contain constants, so the caller gets an empty text
        // and not a truncated file.
        NV_MemWipe(buffer, size);
        buffer[0] = '\0';
    }
    return rc;
}

void PermuteBytes(size_t length, void* buffer, unsigned modulus)
{
    if (length < 3 || !buffer) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const size_t m = length - 1;
    const size_t h = m / 2;
    // The middle byte sets the step and is never swapped, so a second call computes the same step
    // and restores the buffer. For 10 bytes h is 4; a middle byte of 49 with modulus 3 gives step
    // 2, swapping 1 with 9 and 3 with 7.
    const unsigned s = p[h];
    const size_t step = (modulus ? s % modulus : s) + 1;
    // i + j stays equal to length, so j remains above the middle while i is below it. Position 0
    // is outside the range, which ScrambleDigitText relies on.
    for (size_t i = 1, j = m; i < h; i += step, j -= step) {
        if (j != h) {
            uint8_t t = p[i];
            p[i] = p[j];
            p[j] = t;
        }
    }
}

// CRC-16 with the polynomial 0x1021, initial value 0, no reflection (CCITT/XMODEM), one table
// look-up a byte.
namespace {
// Built at compile time; each entry is the CRC of that single byte. For byte 1, seven shifts bring
// the bit to 0x8000 and the eighth drops it and leaves 0x1021.
struct Crc16Table {
    uint16_t entry[256];
    constexpr Crc16Table() : entry()
    {
        for (int byte = 0; byte < 256; ++byte) {
            uint16_t crc = uint16_t(byte << 8);
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
            entry[byte] = crc;
        }
    }
};
constexpr Crc16Table kCrc16Table;
}  // namespace

uint16_t Crc16(size_t length, const void* bytes)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = uint16_t((crc << 8) ^ kCrc16Table.entry[(crc >> 8) ^ p[i]]);
    return crc;
}

void DeriveAuditKey(const ScramblerConstants& k, uint8_t out[16], const void* recordKey)
{
    // Layout: 16 bytes of audit key, 8 of record key, 16 of derived key.
    uint8_t work[40];
    std::memcpy(work, k.auditKey, 16);
    std::memcpy(work + 16, recordKey, 8);
    for (size_t i = 0; i < 8; ++i) {
        // Each CRC also covers the ones already appended, so the words must be computed in order;
        // the covered length grows from 24 to 38 bytes.
        uint16_t c = Crc16(24 + 2 * i, work);
        // The low byte goes first. Appended high byte first, a CRC with initial value 0 would make
        // every later word zero.
        work[24 + 2 * i] = uint8_t(c);
        work[25 + 2 * i] = uint8_t(c >> 8);
    }
    std::memcpy(out, work + 24, 16);
    NV_MemWipe(work, sizeof work);
}

void PrepareAuditRecordKeys(const ScramblerConstants& k, AuditRecordKeys* out, const void* recordKey)
{
    if (!out || !recordKey) return;
    std::memcpy(out->recordKey, recordKey, sizeof out->recordKey);
    // Without an audit key no DES schedule is set, yet the record is still marked ready, because
    // the chain scheme needs only recordKey. The same constants must therefore be passed when
    // ciphering.
    if (k.hasAuditKey) {
        uint8_t d[16];
        DeriveAuditKey(k, d, recordKey);
        // Block b takes the key at d + 4 * (b % 3), decrypting the odd blocks: three keys in all.
        for (size_t i = 0; i < 3; ++i) NV_DesKeySet(&out->keys[i], d + 4 * i);
        NV_MemWipe(d, sizeof d);
    }
    out->ready = true;
}

bool AuditRecordKeysMatch(const AuditRecordKeys& keys, const void* recordKey)
{
    // Only the record key is compared, so a change of constants goes unnoticed here and the caller
    // must prepare again.
    return keys.ready && recordKey && std::memcmp(keys.recordKey, recordKey, sizeof keys.recordKey) == 0;
}

void CipherAuditRecordWithKeys(const ScramblerConstants& k, const AuditRecordKeys& keys, void* record, size_t length)
{
    if (!record || length == 0 || !keys.ready) return;
    uint8_t* p = static_cast<uint8_t*>(record);

    if (!k.hasAuditKey) {
        uint8_t a = k.auditInitial;
        for (size_t i = 0; i < length; ++i) {
            // The previous output byte feeds the next one, and the record key repeats every 8
            // bytes.
            a = uint8_t((keys.recordKey[i % 8] ^ p[i] ^ a ^ k.auditXor) + k.auditAdd);
            p[i] = a;
        }
        return;
    }

    PermuteBytes(length, p, k.permuteModulus);
    // A record shorter than one DES block is only permuted.
    if (length < 8) return;
    const size_t blocks = length / 8;
    for (size_t b = 0; b < blocks; ++b)
        NV_DesKeyBlock(&keys.keys[b % 3], int(b & 1), p + 8 * b, p + 8 * b);
    // The tail block overlaps the last whole one. For 20 bytes, blocks cover 0 to 15 and this
    // covers 12 to 19, so bytes 12 to 15 are ciphered twice.
    if (length % 8) NV_DesKeyBlock(&keys.keys[0], 0, p + length - 8, p + length - 8);
}

void WipeAuditRecordKeys(AuditRecordKeys* keys)
{
    if (!keys) return;
    for (NV_DES_KEY& key : keys->keys) NV_DesKeyWipe(&key);
    NV_MemWipe(keys, sizeof *keys);
}

void ScrambleAuditRecord(const ScramblerConstants& k, void* record, size_t length, const void* recordKey)
{
    if (!record || length == 0 || !recordKey) return;
    // Zero-initialised so that ready starts false. This path rebuilds the schedules on every call;
    // a writer of many records under one key can keep an AuditRecordKeys instead.
    AuditRecordKeys keys{};
    PrepareAuditRecordKeys(k, &keys, recordKey);
    CipherAuditRecordWithKeys(k, keys, record, length);
    WipeAuditRecordKeys(&keys);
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
    PermuteBytes(length, buffer, k.permuteModulus);
}

void UnscrambleHostMessage(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer) return;
    // The permutation is undone first because its step comes from the middle byte as the chain
    // left it; unchaining earlier would change the step.
    PermuteBytes(length, buffer, k.permuteModulus);
    ChainBackward(static_cast<uint8_t*>(buffer), length, k.hostXor, k.hostAdd);
}

int ScrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer || length == 0) return 0;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // The first byte marks the state: a digit means plain, 'a' to 'j' means scrambled. A second
    // call therefore finds a letter and changes nothing.
    if (p[0] < '0' || p[0] > '9') return p[0];

    PermuteBytes(length, p, k.digitPermuteModulus);  // position 0 never moves
    const uint8_t d = uint8_t(p[0] & 0x0F);
    p[0] = uint8_t('a' + d);
    uint8_t c = d;
    for (size_t i = 1; i < length; ++i) {
        // c starts equal to d, so the first d ^ c is 0. For "12" with digitXor 0x0F and digitAdd
        // 1: 0x32 + 1 is 0x33, ^0F is 3C, plus 1 is 3D, which is also the result.
        c = uint8_t(uint8_t(uint8_t((d ^ c) + p[i] + 1) ^ k.digitXor) + k.digitAdd);
        p[i] = c;
    }
    return p[length - 1];
}

void UnscrambleDigitText(const ScramblerConstants& k, void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    if (p[0] < 'a' || p[0] > 'j') return;

    const uint8_t d = uint8_t(p[0] - 'a');
    p[0] = uint8_t('0' + d);
    uint8_t c = d;
    for (size_t i = 1; i < length; ++i) {
        uint8_t q = p[i];
        p[i] = uint8_t(uint8_t(uint8_t(q - k.digitAdd) ^ k.digitXor) - (d ^ c) - 1);
        c = q;
    }
    // Runs last, once the middle byte is plain again, since the scrambling side took its step from
    // the plain text.
    PermuteBytes(length, p, k.digitPermuteModulus);
}

int ComputeCheckLetters(const char digits[16], char letters[2])
{
    uint8_t a = 0;
    for (int g = 0; g < 4; ++g) {
        const char* q = digits + 4 * g;
        // The sum is kept modulo 256 and carried into the next group times 97. "1234" followed by
        // twelve zeros gives 210, 146, 82, 18, hence the letters 'b' (18 / 16) and 'c' (18 % 16).
        a = uint8_t(87 * (q[0] & 15) + 49 * (q[1] & 15) + 7 * (q[2] & 15) + (q[3] & 15) + 97 * a);
    }
    const char first = char('a' + a / 16), second = char('a' + a % 16);
    // Compared before the letters are overwritten; letters holds exactly two characters and gets
    // no terminating NUL.
    const int match = letters[0] == first && letters[1] == second;
    letters[0] = first;
    letters[1] = second;
    return match;
}
