// ipc_cipher.cpp - key table derivation and the payload stream cipher of the POS queues and the
// host link.
#include "ipc_cipher.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_directory.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_thread_local.h"
#include "nv_trace.h"
#include "secret_file.h"

namespace {

// Turns the configured key file and the environment variable it names into one process-wide key
// table, and ciphers message buffers in place with it. IpcEncryptPayload and IpcDecryptPayload go
// through two atomic function slots; a successful CemInit points both at InstalledCipher, which
// calls CemInit again before it ciphers, so a wiped table is derived anew on the next use. The
// state's mutex covers derivation, wiping and the key-file setting, while the filled flag lets
// ciphering threads read the finished table without that lock.
const char kTraceContext[] = "basico/cem";
// The longest key value taken (a longer one is refused like a short one).
const size_t kKeyValueMax = 4096;

typedef void (*PayloadFn)(void* buffer, size_t length);

struct CemState {
    NV_MUTEX_OBJ mutex = {};       // serialises derivations and the key-file setting (set up on first use)
    // Set with release order after key has been written; a thread that loads it as true with
    // acquire order therefore sees the finished key.
    std::atomic<bool> filled{false};
    // Null until a set-up succeeds, and ApplySlot blanks buffers while it is null.
    std::atomic<PayloadFn> outgoing{nullptr};
    std::atomic<PayloadFn> incoming{nullptr};
    IpcStreamKey key;              // the derived table and its AES key schedule
    char keyFile[4096] = {};       // empty: the built-in path
};

// A function-local static is built on first use, so it does not depend on the initialisation order
// of other source files, and the language makes that first use thread-safe.
CemState& State()
{
    static CemState state;
    return state;
}

// The attribute lets the compiler check the arguments from the fourth on against the format in the
// third.
void SetWhy(char* why, size_t whySize, const char* format, ...) __attribute__((format(printf, 3, 4)));

void SetWhy(char* why, size_t whySize, const char* format, ...)
{
    if (!why || whySize == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, whySize, format, args);
    va_end(args);
}

void TraceFailure(const char* text)
{
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, text, __FILE__, __LINE__, 30};
    NV_TraceDispatch(&msg);
}

// One table serves both LoadSecretStruct and FormatSecretStruct, so reading and writing agree on
// names, kinds and lengths. The entries point into *k and are valid no longer than it is.
void BindFields(IpcCipherKeys* k, SecretField (&f)[2])
{
    f[0] = {"key-variable", SecretFieldKind::Name, kIpcKeyEnvNameLength, true, k->keyEnvName};
    f[1] = {"key-material", SecretFieldKind::Hex, kIpcKeyMaterialSize, true, k->keyMaterial};
}

// Loads the key file CemInit uses. Called with the state's lock held.
NV_RESULT LoadConfiguredKeys(CemState& s, IpcCipherKeys* keys, char* why, size_t whySize)
{
    const char* path = s.keyFile[0] ? s.keyFile : ResolveBasePath(kIpcCipherKeyPath);
    return LoadIpcCipherKeys(path, keys, why, whySize);
}

// The cipher that the set-up installs in both slots.
void InstalledCipher(void* buffer, size_t length)
{
    // Returns at once while the table is filled; after IpcKeyWipe it derives it again.
    if (CemInit() != CEM_OK) {
        // The buffer would otherwise go on to the queue or the host link as plain text.
        std::memset(buffer, 0, length);
        return;
    }
    IpcStreamKeyCipher(State().key, buffer, length);
}

// The exchange succeeds only on an empty slot, so repeated calls leave a filled slot as it is.
void Install(CemState& s)
{
    PayloadFn none = nullptr;
    s.outgoing.compare_exchange_strong(none, &InstalledCipher);
    // A failed exchange writes the slot's current value into none, so it must be null again before
    // the second slot is tried.
    none = nullptr;
    s.incoming.compare_exchange_strong(none, &InstalledCipher);
}

// The slot is loaded once, so the test and the call use the same function even if CemResetForTest
// empties the slot in between.
void ApplySlot(const std::atomic<PayloadFn>& slot, void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    PayloadFn fn = slot.load(std::memory_order_acquire);
    if (fn)
        fn(buffer, length);
    else
        std::memset(buffer, 0, length);
}

}  // namespace

NV_RESULT LoadIpcCipherKeys(const char* path, IpcCipherKeys* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    // Comes before the path check because BuildIpcKeyEnvName copies the name out even after a
    // failure and relies on an empty text there.
    std::memset(out, 0, sizeof *out);
    if (!path || !*path) {
        SetWhy(why, whySize, "no payload-cipher key file named");
        return NV_EINVAL;
    }
    return LoadSecretStruct(path, out, BindFields, kTraceContext, why, whySize);
}

NV_RESULT FormatIpcCipherKeys(const IpcCipherKeys& keys, char* buffer, size_t size)
{
    return FormatSecretStruct(keys, BindFields, buffer, size);
}

void DeriveIpcKeyTable(const char* keyValue, size_t valueLength,
                       const uint8_t material[kIpcKeyMaterialSize], uint8_t table[kIpcKeyTableSize])
{
    NV_MD5 md5;
    NV_Md5Init(&md5);
    NV_Md5Update(&md5, keyValue, valueLength);
    NV_Md5Update(&md5, material, kIpcKeyMaterialSize);
    NV_Md5Final(table, &md5);
    // With held = 16 the digest of bytes 0-15 lands in 16-31, with held = 32 that of bytes 0-31
    // lands in 32-47, and the last round, held = 240, fills 240-255. The table size must stay a
    // multiple of 16, or the last digest would run past the end.
    for (size_t held = 16; held < kIpcKeyTableSize; held += 16) {
        NV_Md5Init(&md5);
        NV_Md5Update(&md5, table, held);
        NV_Md5Final(table + held, &md5);
    }
}

namespace {

// The bytes past the last whole AES block take the table's first bytes.
void CipherTail(const uint8_t table[kIpcKeyTableSize], uint8_t* p, size_t whole, size_t length)
{
    for (size_t i = whole; i < length; ++i) p[i] ^= table[i - whole];
}

}  // namespace

void IpcStreamCipher(const uint8_t table[kIpcKeyTableSize], void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    // Clearing the low four bits rounds down: a length of 37 gives 32, and bytes 32-36 then take
    // table bytes 0-4 in CipherTail. A length below 16 gives 0 and skips AES.
    const size_t whole = length & ~size_t(15);
    if (whole) NV_AesCrypt(0, NV_AES_MODE_OFB, p, whole, table, 32, table, p);
    CipherTail(table, p, whole, length);
}

void IpcStreamKeySet(IpcStreamKey* key, const uint8_t table[kIpcKeyTableSize])
{
    if (!key || !table) return;
    // CemInitWithReason derives straight into the record and passes the record's own table, and
    // memcpy must not be given overlapping blocks.
    if (key->table != table) std::memcpy(key->table, table, kIpcKeyTableSize);
    // AES-256: the key is the table's first 32 bytes (its first 16 are the initial vector).
    if (NV_AesKeySet(&key->aes, key->table, 32) != NV_SUCCESS) IpcStreamKeyWipe(key);
}

void IpcStreamKeyCipher(const IpcStreamKey& key, void* buffer, size_t length)
{
    if (!buffer || length == 0) return;
    uint8_t* p = static_cast<uint8_t*>(buffer);
    const size_t whole = length & ~size_t(15);
    if (whole && NV_AesKeyOfb(&key.aes, key.table, p, whole, p) != NV_SUCCESS) {
        // Covers the tail too, which has not been ciphered at this point.
        std::memset(p, 0, length);
        return;
    }
    CipherTail(key.table, p, whole, length);
}

void IpcStreamKeyWipe(IpcStreamKey* key)
{
    if (!key) return;
    NV_MemWipe(key->table, sizeof key->table);
    NV_AesKeyWipe(&key->aes);
}

int CemInitWithReason(char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    CemState& s = State();
    if (s.filled.load(std::memory_order_acquire)) {
        // Another thread may have set filled without having reached its own Install yet;
        // installing here as well means that CEM_OK implies filled slots for this caller.
        Install(s);
        return CEM_OK;
    }
    MutexHold lock(&s.mutex);
    // Another thread may have finished the derivation while this one waited for the lock. Relaxed
    // order is enough, since the mutex already orders the two threads.
    if (s.filled.load(std::memory_order_relaxed)) {
        Install(s);
        return CEM_OK;
    }

    char reason[320];
    IpcCipherKeys keys;
    int rc = CEM_OK;
    if (LoadConfiguredKeys(s, &keys, reason, sizeof reason) != NV_SUCCESS) {
        rc = CEM_BAD_KEY_MATERIAL;
    } else {
        char value[kKeyValueMax];
        const NV_RESULT env = NV_EnvGet(value, sizeof value, keys.keyEnvName);
        // The buffer is measured only after a successful read; after a failure its content is not
        // relied on.
        const size_t length = env == NV_SUCCESS ? std::strlen(value) : 0;
        if (env == NV_NOTFOUND) {
            // The variable comes from the tree's environment file (etc/tarvo.env, the path that
            // tarvo_install printed): the way to load it is part of the reason.
            std::snprintf(reason, sizeof reason,
                          "payload-cipher key variable %s is not set; load the tree's environment first: "
                          "set -a; . \"$ENV_FILE\"; set +a (ENV_FILE: the tree's etc/tarvo.env)",
                          keys.keyEnvName);
            rc = CEM_NO_KEY_VARIABLE;
        } else if (env != NV_SUCCESS || length < kIpcKeyMinValueLength) {
            std::snprintf(reason, sizeof reason,
                          "payload-cipher key variable %s must hold %u to %u characters", keys.keyEnvName,
                          unsigned(kIpcKeyMinValueLength), unsigned(kKeyValueMax - 1));
            // Also stands for a failure of NV_EnvGet other than a missing variable.
            rc = CEM_SHORT_KEY_VALUE;
        } else {
            DeriveIpcKeyTable(value, length, keys.keyMaterial, s.key.table);
            IpcStreamKeySet(&s.key, s.key.table);
            // Must follow the derivation and the key schedule: from this store on, other threads
            // use the key without taking the lock.
            s.filled.store(true, std::memory_order_release);
            Install(s);
        }
        NV_MemWipe(value, sizeof value);
    }
    NV_MemWipe(&keys, sizeof keys);
    if (rc != CEM_OK) {
        // The lock is still held here, so callers that fail at the same time report one after the
        // other.
        TraceFailure(reason);
        SetWhy(why, whySize, "%s", reason);
    }
    return rc;
}

int CemInit()
{
    return CemInitWithReason(nullptr, 0);
}

void IpcEncryptPayload(void* buffer, size_t length)
{
    ApplySlot(State().outgoing, buffer, length);
}

void IpcDecryptPayload(void* buffer, size_t length)
{
    ApplySlot(State().incoming, buffer, length);
}

int BuildIpcKeyEnvName(char buffer[kIpcKeyEnvNameLength + 1])
{
    if (!buffer) return CEM_BAD_KEY_MATERIAL;
    CemState& s = State();
    IpcCipherKeys keys;
    NV_RESULT rc;
    {
        // CemSetKeyFile may change the path, so the lock is held while the file is found and read.
        MutexHold lock(&s.mutex);
        rc = LoadConfiguredKeys(s, &keys, nullptr, 0);
    }
    std::memcpy(buffer, keys.keyEnvName, sizeof keys.keyEnvName);  // zeroed on failure
    NV_MemWipe(&keys, sizeof keys);
    return rc == NV_SUCCESS ? CEM_OK : CEM_BAD_KEY_MATERIAL;
}

NV_RESULT CemSetKeyFile(const char* path)
{
    CemState& s = State();
    MutexHold lock(&s.mutex);
    if (path && std::strlen(path) >= sizeof s.keyFile) return NV_ENAMETOOLONG;
    // An empty text has the same effect as null, because LoadConfiguredKeys looks at the first
    // byte to choose between this path and the built-in one.
    NV_StrCopy(s.keyFile, sizeof s.keyFile, path ? path : "");
    return NV_SUCCESS;
}

void IpcKeyWipe()
{
    CemState& s = State();
    MutexHold lock(&s.mutex);
    // Cleared before the table, so that a caller entering CemInit now goes to the lock and waits
    // there until the wipe is over.
    s.filled.store(false);
    IpcStreamKeyWipe(&s.key);
}

void IpcWriteSignedLE(uint8_t* buffer, int n, int64_t value)
{
    if (!buffer || n < 1 || n > 8) return;
    // Negating in unsigned arithmetic is defined for the smallest int64_t too, where -value would
    // overflow.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    for (int i = 0; i < n; ++i) {
        buffer[i] = uint8_t(magnitude);
        magnitude >>= 8;
    }
    // Example with n = 2: -300 has the magnitude 0x012C, stored as 2C 01, and the sign makes it 2C
    // 81. The magnitude must stay below 2^(8n-1), here 32768, or its top bit collides with the
    // sign.
    if (value < 0) buffer[n - 1] |= 0x80;
}

int64_t IpcReadSignedLE(int n, const uint8_t* buffer)
{
    if (!buffer || n < 1 || n > 8) return 0;
    // Reading 2C 81 back: 0x81 without its sign bit is 1, then 1 * 256 + 0x2C = 300, returned as
    // -300.
    uint64_t magnitude = buffer[n - 1] & 0x7F;
    for (int i = n - 2; i >= 0; --i) magnitude = (magnitude << 8) | buffer[i];
    const int64_t v = int64_t(magnitude);  // at most 63 bits
    return (buffer[n - 1] & 0x80) ? -v : v;
}

void CemResetForTest()
{
    CemState& s = State();
    MutexHold lock(&s.mutex);
    s.filled.store(false);
    s.outgoing.store(nullptr);
    s.incoming.store(nullptr);
    IpcStreamKeyWipe(&s.key);
    s.keyFile[0] = '\0';
}
