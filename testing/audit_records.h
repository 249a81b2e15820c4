// The audit trail read back outside the module, as the audit's readers do: the records of an audit
// file parsed and their data deciphered with the installation's scrambler constants. No test
// framework here, so that the fuzz targets use the same reader as the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nv_crypto.h"
#include "scramblers.h"

namespace audittest {

// Fresh random scrambler constants for an installation of a test (with or without the audit key).
inline ScramblerConstants TestConstants(bool withAuditKey)
{
    ScramblerConstants k;
    NV_CryptoRandom(&k, sizeof k);
    k.permuteModulus = uint8_t(k.permuteModulus % 7 + 1);
    k.digitPermuteModulus = uint8_t(k.digitPermuteModulus % 5 + 1);
    k.hasAuditKey = withAuditKey;
    return k;
}

// The reverse of the audit scramble of one record's data (recordKey: the record's time text).
inline void UndoAuditScramble(const ScramblerConstants& k, uint8_t* p, size_t n, const uint8_t* recordKey)
{
    if (!k.hasAuditKey) {
        uint8_t a = k.auditInitial;
        for (size_t i = 0; i < n; ++i) {
            uint8_t c = p[i];
            p[i] = uint8_t(uint8_t(c - k.auditAdd) ^ recordKey[i % 8] ^ a ^ k.auditXor);
            a = c;
        }
        return;
    }
    if (n >= 8) {
        uint8_t d[16];
        DeriveAuditKey(k, d, recordKey);
        if (n % 8) NV_DesEcbBlock(1, p + n - 8, d, p + n - 8);
        for (size_t b = n / 8; b-- > 0;) NV_DesEcbBlock((b & 1) ? 0 : 1, p + 8 * b, d + 4 * (b % 3), p + 8 * b);
    }
    PermuteBytes(n, p, k.permuteModulus);
}

struct AuditRecord {
    uint16_t length = 0;
    std::string time;
    char kind = 0;
    std::string data;  // deciphered
};

// Parses and deciphers every record of the bytes of an audit file. Returns "" when the bytes end
// with a whole record, else what is wrong with the tail (the records before it are kept).
inline std::string ParseAuditRecords(const std::string& raw, const ScramblerConstants& k,
                                     std::vector<AuditRecord>* out)
{
    size_t pos = 0;
    while (pos < raw.size()) {
        if (raw.size() - pos < 11) return "truncated record header";
        AuditRecord r;
        r.length = uint16_t(uint8_t(raw[pos]) | (uint8_t(raw[pos + 1]) << 8));
        if (r.length < 9) return "record shorter than its header";
        if (pos + 2 + r.length > raw.size()) return "record past the end of the file";
        r.time = raw.substr(pos + 2, 8);
        r.kind = raw[pos + 10];
        std::vector<uint8_t> body(raw.begin() + long(pos) + 11, raw.begin() + long(pos) + 2 + r.length);
        UndoAuditScramble(k, body.data(), body.size(), reinterpret_cast<const uint8_t*>(r.time.data()));
        r.data.assign(body.begin(), body.end());
        out->push_back(r);
        pos += 2 + r.length;
    }
    return "";
}

}  // namespace audittest
