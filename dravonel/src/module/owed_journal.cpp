// owed_journal.cpp - the module's journal of kept requests and marks still to write (see
// owed_journal.h).
#include "owed_journal.h"

#include <cstdio>
#include <cstring>

#include "audit.h"
#include "kept_outcomes.h"
#include "kept_requests.h"
#include "nbibllog.h"
#include "record_cipher.h"
#include "context.h"
#include "nv_crypto.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "trace_routing.h"
#include "transaction_log.h"

namespace {

const char kTraceId[] = "tvodravo";
const char kMagic[8] = {'D', 'R', 'V', 'P', 'E', 'N', 'D', '3'};
// The layout written before the nonce grew (8 hexadecimal digits): still read, never written.
const char kOldMagic[8] = {'D', 'R', 'V', 'P', 'E', 'N', 'D', '2'};
// The kept requests are terminal requests whole (tagged texts such as a card's security code may
// ride on them): everything after the magic and the nonce is enciphered with the record key, with
// a fresh nonce at every write so that no two writes share a keystream. The cipher's vector is
// made of two 8-character identifiers and an extra byte: the nonce is those 17 bytes, the
// identifiers' characters drawn from 0x80-0xBF (6 random bits each, never a NUL, never changed
// by the identifiers' lower-casing, never the letters and digits of a card number's
// identifiers), the extra byte random: 104 random bits.
constexpr size_t kIdChars = 8;
constexpr size_t kNonceSize = 2 * kIdChars + 1;
constexpr size_t kOldNonceSize = 8;
const char kOldCipherId[] = "pendente";

bool NonceCharOk(uint8_t c)
{
    return (c & 0xC0) == 0x80;
}

// Enciphers or deciphers the journal's body in place, under the nonce of its layout. True when done.
bool CryptBody(uint8_t* body, size_t length, const uint8_t* nonce, bool old)
{
    char a[kIdChars + 1] = {}, b[kIdChars + 1] = {};
    if (old) {
        std::memcpy(b, nonce, kOldNonceSize);
        return CryptRecord(body, body, length, kOldCipherId, b, uint32_t(kBankModuleId), 0) == 0;
    }
    std::memcpy(a, nonce, kIdChars);
    std::memcpy(b, nonce + kIdChars, kIdChars);
    return CryptRecord(body, body, length, a, b, uint32_t(kBankModuleId), nonce[2 * kIdChars]) == 0;
}
constexpr size_t kEntryHead = 5;  // kind, key length, length
constexpr size_t kEntryMax = 8192;

struct JournalEntry {
    uint8_t kind;
    uint16_t keyLength;
    uint16_t length;
    uint8_t* bytes;
};

JournalEntry* g_entries = nullptr;
int g_count = 0;
int g_room = 0;
// The operator was told that the journal cannot be written (until a write succeeds again).
bool g_toldUnwritable = false;
bool g_auditedUnwritable = false;

uint32_t Fnv1a(const uint8_t* data, size_t n, uint32_t h = 2166136261u)
{
    for (size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 16777619u;
    }
    return h;
}

int Find(uint8_t kind, const uint8_t* key, size_t keyLength)
{
    for (int i = 0; i < g_count; ++i)
        if (g_entries[i].kind == kind && g_entries[i].keyLength == keyLength &&
            std::memcmp(g_entries[i].bytes, key, keyLength) == 0)
            return i;
    return -1;
}

void Drop(int index)
{
    NV_MemWipe(g_entries[index].bytes, g_entries[index].length);
    NV_MemFree(g_entries[index].bytes);
    for (int i = index; i + 1 < g_count; ++i) g_entries[i] = g_entries[i + 1];
    --g_count;
    std::memset(&g_entries[g_count], 0, sizeof g_entries[g_count]);
}

bool Append(uint8_t kind, const uint8_t* bytes, size_t length, size_t keyLength)
{
    if (g_count == g_room) {
        const int grown = g_room ? g_room * 2 : 16;
        auto* bigger = static_cast<JournalEntry*>(NV_MemRealloc(g_entries, size_t(grown) * sizeof(JournalEntry)));
        if (!bigger) return false;
        g_entries = bigger;
        g_room = grown;
    }
    auto* copy = static_cast<uint8_t*>(NV_MemMalloc(length));
    if (!copy) return false;
    std::memcpy(copy, bytes, length);
    g_entries[g_count++] = {kind, uint16_t(keyLength), uint16_t(length), copy};
    return true;
}

void PutU16(uint8_t* at, size_t value)
{
    at[0] = uint8_t(value & 0xFF);
    at[1] = uint8_t((value >> 8) & 0xFF);
}

size_t GetU16(const uint8_t* at)
{
    return size_t(at[0]) | size_t(at[1]) << 8;
}

// The journal in one buffer (owned by the caller, wiped and freed), or null.
uint8_t* Serialise(size_t* size)
{
    size_t total = sizeof kMagic + kNonceSize + 4;
    for (int i = 0; i < g_count; ++i) total += kEntryHead + g_entries[i].length;
    auto* buffer = static_cast<uint8_t*>(NV_MemMalloc(total));
    if (!buffer) return nullptr;
    size_t at = 0;
    std::memcpy(buffer, kMagic, sizeof kMagic);
    at += sizeof kMagic;
    uint8_t* nonce = buffer + at;
    NV_CryptoRandom(nonce, kNonceSize);
    for (size_t i = 0; i < 2 * kIdChars; ++i) nonce[i] = uint8_t(0x80 | (nonce[i] & 0x3F));
    at += kNonceSize;
    for (int i = 0; i < g_count; ++i) {
        const JournalEntry& e = g_entries[i];
        buffer[at] = e.kind;
        PutU16(buffer + at + 1, e.keyLength);
        PutU16(buffer + at + 3, e.length);
        std::memcpy(buffer + at + kEntryHead, e.bytes, e.length);
        at += kEntryHead + e.length;
    }
    const uint32_t sum = Fnv1a(buffer, at);
    for (int i = 0; i < 4; ++i) buffer[at + size_t(i)] = uint8_t(sum >> (8 * i));
    const size_t head = sizeof kMagic + kNonceSize;
    if (!CryptBody(buffer + head, total - head, buffer + sizeof kMagic, false)) {
        NV_MemWipe(buffer, total);
        NV_MemFree(buffer);
        return nullptr;
    }
    *size = total;
    return buffer;
}

NV_RESULT WriteWhole(const char* path, const uint8_t* data, size_t size)
{
    char temp[NV_FILE_PATH_MAX + 1];
    if (std::snprintf(temp, sizeof temp, "%s.tmp", path) >= int(sizeof temp)) return NV_ENAMETOOLONG;
    NV_FILE* f = nullptr;
    NV_RESULT rc = NV_FileOpen(&f, temp, NV_FILE_WRITE | NV_FILE_CREATE_ALWAYS, nullptr);
    if (rc != NV_SUCCESS) return rc;
    size_t written = 0;
    rc = NV_FileWrite(&f, &written, data, size);
    if (rc == NV_SUCCESS && written != size) rc = NV_EIO;
    if (rc == NV_SUCCESS) rc = NV_FileFlush(&f);
    const NV_RESULT closed = NV_FileClose(&f);
    if (rc == NV_SUCCESS) rc = closed;
    if (rc == NV_SUCCESS) rc = NV_PathRenameReplace(temp, path);
    if (rc != NV_SUCCESS) NV_PathRemove(temp);
    return rc;
}

// Writes the journal as it stands in memory. True when written.
bool Write()
{
    char path[NV_FILE_PATH_MAX + 1];
    JournalPath(path, sizeof path);
    size_t size = 0;
    uint8_t* buffer = Serialise(&size);
    // No buffer: no memory, or the record key could not be had to encipher it.
    const NV_RESULT rc = buffer ? WriteWhole(path, buffer, size) : NV_ENOMEM;
    if (buffer) {
        NV_MemWipe(buffer, size);
        NV_MemFree(buffer);
    }
    if (rc == NV_SUCCESS) {
        g_toldUnwritable = g_auditedUnwritable = false;
        return true;
    }
    // Told once; a message that could not be written is tried again at the next change.
    char text[160];
    std::snprintf(text, sizeof text,
                  "Erro %d ao gravar %s: pendencias so em memoria, perdidas se o modulo parar", int(rc), kJournalFileName);
    if (!g_auditedUnwritable) {
        WriteAuditText('\0', text, kTraceId, "journal", __FILE__, __LINE__);
        g_auditedUnwritable = true;
    }
    if (!g_toldUnwritable) g_toldUnwritable = WriteOperatorMessage(text) == NV_SUCCESS;
    return false;
}

void TellUnreadable(const char* path, const char* why)
{
    char text[200];
    std::snprintf(text, sizeof text, "Arquivo de pendencias %s ilegivel (%s): guardado como %s.ilegivel", kJournalFileName,
                  why, kJournalFileName);
    WriteAuditAndMessage(kTraceId, "journal_replay", __FILE__, __LINE__, text);
    char aside[NV_FILE_PATH_MAX + 1];
    if (std::snprintf(aside, sizeof aside, "%s.ilegivel", path) < int(sizeof aside))
        NV_PathRenameReplace(path, aside);
}

// The journal file read whole into a buffer (freed by the caller); NV_ENOENT when there is none.
NV_RESULT ReadWhole(const char* path, uint8_t** out, size_t* size)
{
    *out = nullptr;
    *size = 0;
    NV_FILE* f = nullptr;
    NV_RESULT rc = NV_FileOpen(&f, path, NV_FILE_READ | NV_FILE_OPEN_EXISTING, nullptr);
    if (rc != NV_SUCCESS) return rc;
    int64_t length = 0;
    rc = NV_FileGetSize(&f, &length);
    if (rc == NV_SUCCESS && (length < 0 || length > int64_t(kKeptRequestsMax + 4096) * int64_t(kEntryMax)))
        rc = NV_EFBIG;
    uint8_t* buffer = nullptr;
    if (rc == NV_SUCCESS) {
        buffer = static_cast<uint8_t*>(NV_MemMalloc(size_t(length) + 1));
        if (!buffer) rc = NV_ENOMEM;
    }
    size_t got = 0;
    if (rc == NV_SUCCESS) rc = NV_FileRead(&f, &got, buffer, size_t(length));
    if (rc == NV_SUCCESS && got != size_t(length)) rc = NV_EIO;
    NV_FileClose(&f);
    if (rc != NV_SUCCESS) {
        if (buffer) {
            NV_MemWipe(buffer, size_t(length));
            NV_MemFree(buffer);
        }
        return rc;
    }
    *out = buffer;
    *size = got;
    return NV_SUCCESS;
}

// The entries of a journal image into memory; false (memory as it was) when it is damaged.
bool Parse(uint8_t* data, size_t size)
{
    if (size < sizeof kMagic) return false;
    const bool old = std::memcmp(data, kOldMagic, sizeof kOldMagic) == 0;
    if (!old && std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
    const size_t head = sizeof kMagic + (old ? kOldNonceSize : kNonceSize);
    if (size < head + 4) return false;
    for (size_t i = 0; !old && i < 2 * kIdChars; ++i)
        if (!NonceCharOk(data[sizeof kMagic + i])) return false;
    if (!CryptBody(data + head, size - head, data + sizeof kMagic, old)) return false;
    const size_t body = size - 4;
    uint32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum |= uint32_t(data[body + size_t(i)]) << (8 * i);
    if (Fnv1a(data, body) != sum) return false;
    for (size_t at = head; at < body;) {
        if (body - at < kEntryHead) return false;
        const uint8_t kind = data[at];
        const size_t keyLength = GetU16(data + at + 1);
        const size_t length = GetU16(data + at + 3);
        if (length == 0 || length > kEntryMax || keyLength > length || body - at - kEntryHead < length) return false;
        if (kind != kJournalKeptRequest && kind != kJournalMark && kind != kJournalOutcome &&
            kind != kJournalRecoveryDay)
            return false;
        if (kind == kJournalRecoveryDay && (length != kJournalRecoveryDaySize || keyLength != kJournalRecoveryDaySize))
            return false;
        if (kind == kJournalMark && (length != kJournalMarkSize || keyLength != kJournalMarkKey)) return false;
        if (kind == kJournalOutcome && (length != kKeptOutcomeSize || keyLength != kKeptOutcomeKey)) return false;
        at += kEntryHead + length;
    }
    for (size_t at = head; at < body;) {
        const size_t keyLength = GetU16(data + at + 1);
        const size_t length = GetU16(data + at + 3);
        if (Find(data[at], data + at + kEntryHead, keyLength) < 0)
            Append(data[at], data + at + kEntryHead, length, keyLength);
        at += kEntryHead + length;
    }
    return true;
}

}  // namespace

void JournalPath(char* out, size_t size)
{
    const TransactionLogDefinition* def = GetTransactionLogDefinition();
    const char* dir = def && def->logDirectory[0] ? def->logDirectory : "log";
    std::snprintf(out, size, "%s/%s", dir, kJournalFileName);
}

bool journal_add(uint8_t kind, const uint8_t* bytes, size_t length, size_t keyLength)
{
    if (!bytes || length == 0 || length > kEntryMax || keyLength > length) return false;
    const int found = Find(kind, bytes, keyLength);
    if (found >= 0) {
        if (g_entries[found].length == length && std::memcmp(g_entries[found].bytes, bytes, length) == 0) return true;
        Drop(found);
    }
    if (!Append(kind, bytes, length, keyLength)) {
        Write();  // tells the operator when the file cannot take it either
        return false;
    }
    return Write();
}

void journal_remove(uint8_t kind, const uint8_t* key, size_t keyLength)
{
    const int found = Find(kind, key, keyLength);
    if (found < 0) return;
    Drop(found);
    Write();
}

int journal_replay()
{
    char path[NV_FILE_PATH_MAX + 1];
    JournalPath(path, sizeof path);
    uint8_t* data = nullptr;
    size_t size = 0;
    const NV_RESULT rc = ReadWhole(path, &data, &size);
    if (rc == NV_ENOENT) return 0;
    if (rc != NV_SUCCESS) {
        char why[32];
        std::snprintf(why, sizeof why, "erro %d", int(rc));
        TellUnreadable(path, why);
        return 0;
    }
    const int before = g_count;
    const bool parsed = Parse(data, size);
    NV_MemWipe(data, size);
    NV_MemFree(data);
    if (!parsed) {
        TellUnreadable(path, "conteudo danificado");
        return 0;
    }
    // Each entry back to its owner; the owners find it in the journal already.
    int handed = 0;
    for (int i = 0; i < g_count; ++i) {
        const JournalEntry e = g_entries[i];
        if (i < before) continue;
        ++handed;
        if (e.kind == kJournalKeptRequest) {
            restore_kept_request(e.bytes, e.length);
        } else if (e.kind == kJournalOutcome) {
            restore_kept_outcome(e.bytes, e.length);
        } else if (e.kind == kJournalRecoveryDay) {
            restore_recovery_day(reinterpret_cast<const char*>(e.bytes), reinterpret_cast<const char*>(e.bytes + 8));
        } else {
            char company[9] = {}, nsu[7] = {}, mmdd[5] = {}, terminal[9] = {};
            std::memcpy(company, e.bytes, 8);
            std::memcpy(nsu, e.bytes + 8, 6);
            std::memcpy(mmdd, e.bytes + 14, 4);
            std::memcpy(terminal, e.bytes + 18, 8);
            OweReversalOf(company, nsu, mmdd, terminal[0] ? terminal : nullptr, e.bytes[26]);
        }
    }
    if (handed > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "%d pendencia(s) retomada(s) de %s", handed, kJournalFileName);
        WriteAuditText('\0', text, kTraceId, "journal_replay", __FILE__, __LINE__);
    }
    return handed;
}

int JournalEntryCount()
{
    return g_count;
}

void ForgetJournalForTest()
{
    while (g_count > 0) Drop(g_count - 1);
    NV_MemFree(g_entries);
    g_entries = nullptr;
    g_room = 0;
    g_toldUnwritable = g_auditedUnwritable = false;
}
