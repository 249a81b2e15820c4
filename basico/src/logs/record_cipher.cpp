// record_cipher.cpp - key files K1/K2 and the record cipher of stored transactions (see
// record_cipher.h).
#include "record_cipher.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base_directory.h"
#include "nv_sync.h"
#include "nv_crypto.h"
#include "nv_file.h"
#include "nv_memory.h"
#include "nv_path.h"
#include "nv_syscall.h"
#include "nv_trace.h"
#include "secret_file.h"
#include "trace_routing.h"

namespace {

// Enciphers and deciphers stored records with a key reached through a chain of files. The secret
// file and the directory name give a bootstrap key, which unwraps K1; K1 unwraps K2, and K2 is the
// record key. A key file that does not exist is created on first use, while one that exists but
// cannot be used stops the load. One global state, guarded by its mutex, keeps the directory, the
// index and the masked key, so CryptRecord reads the files again only when the directory or index
// changes or no key is loaded.
const char kTraceContext[] = "basico/recordkey";
const size_t kKeySize = 16;
const size_t kIdentifierChars = 8;
const size_t kNewK2RandomBytes = 128;
// Room the names under etc/ need behind the key directory ("/etc/K1.000.<random>.tmp").
const size_t kNameRoom = 40;
const size_t kDirectoryMax = NV_FILE_PATH_MAX - kNameRoom;

struct RecordKeyState {
    NV_MUTEX_OBJ mutex;                  // zeroed static storage: a valid mutex
    uint8_t masked[kKeySize];            // the record key XORed with the mask
    uint8_t mask[kKeySize];
    char directory[NV_FILE_PATH_MAX + 1];
    bool haveDirectory;
    uint32_t index;
    bool loaded;
};

RecordKeyState g_state;

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Trace(const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    NV_TRACE_MSG msg = {NV_TRACEMSG_KIND, nullptr, kTraceContext, text, __FILE__, __LINE__, 30};
    NV_TraceDispatch(&msg);
}

// Drops the key only; directory and index stay, so the next LoadLocked call can load again from
// the same place.
void Forget(RecordKeyState& s)
{
    NV_MemWipe(s.masked, sizeof s.masked);
    NV_MemWipe(s.mask, sizeof s.mask);
    s.loaded = false;
}

void BindFields(RecordKeySecret* k, SecretField (&f)[3])
{
    f[0] = {"bootstrap-1", SecretFieldKind::Hex, sizeof k->text1, true, k->text1};
    f[1] = {"bootstrap-2", SecretFieldKind::Hex, sizeof k->text2, true, k->text2};
    f[2] = {"bootstrap-3", SecretFieldKind::Hex, sizeof k->text3, true, k->text3};
}

// The key directory a call uses (see LoadRecordKey).
const char* ChooseDirectory(const RecordKeyState& s, const char* given)
{
    if (given && *given) return given;
    if (s.haveDirectory) return s.directory;
    return ResolveBasePath(kRecordKeyBaseDirectory);
}

NV_RESULT SecretPath(const char* directory, char* path, size_t size)
{
    int n = std::snprintf(path, size, "%s/%s", directory, kRecordKeySecretFile);
    // snprintf returns the length it needed, so a value of size or more means the path was cut.
    return (n < 0 || size_t(n) >= size) ? NV_ENAMETOOLONG : NV_SUCCESS;
}

// The bootstrap key: MD5(text 1, directory, text 2, directory, text 3).
bool BuildBootstrapKey(const char* directory, uint8_t key[kKeySize])
{
    char path[NV_FILE_PATH_MAX + 1];
    char why[512];
    RecordKeySecret secret;
    if (SecretPath(directory, path, sizeof path) != NV_SUCCESS) return false;
    if (LoadRecordKeySecret(path, &secret, why, sizeof why) != NV_SUCCESS) {
        Trace("record key not loaded: %s", why);
        return false;
    }
    // The directory enters the digest exactly as spelled, without its terminator. "/a" and "/a/"
    // name the same place but give different bootstrap keys, so K1 can be unwrapped only with the
    // spelling it was created under.
    const size_t dirLength = std::strlen(directory);
    NV_MD5 md5;
    NV_Md5Init(&md5);
    NV_Md5Update(&md5, secret.text1, sizeof secret.text1);
    NV_Md5Update(&md5, directory, dirLength);
    NV_Md5Update(&md5, secret.text2, sizeof secret.text2);
    NV_Md5Update(&md5, directory, dirLength);
    NV_Md5Update(&md5, secret.text3, sizeof secret.text3);
    NV_Md5Final(key, &md5);
    NV_MemWipe(&secret, sizeof secret);
    return true;
}

// Makes a rename inside the directory durable. A failure is traced; the rename itself stands.
void SyncDirectory(const char* directory)
{
    int fd = nv_sys.open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        NV_TraceLibcError(30, kTraceContext, "open", errno, __FILE__, __LINE__);
        return;
    }
    // EINVAL is let pass because some file systems do not support fsync on a directory.
    if (nv_sys.fsync(fd) != 0 && errno != EINVAL)
        NV_TraceLibcError(30, kTraceContext, "fsync", errno, __FILE__, __LINE__);
    nv_sys.close(fd);
}

// Writes the 16 bytes as a new key file: a temporary file in etc/, flushed, then renamed onto a
// name that must still be free (17 when another process took it). A key file is never replaced.
NV_RESULT WriteKeyFile(const char* directory, const char* path, char which, uint32_t index,
                       const uint8_t data[kKeySize])
{
    char etc[NV_FILE_PATH_MAX + 1];
    char prefix[16];
    char temp[NV_FILE_PATH_MAX + 1];
    std::snprintf(etc, sizeof etc, "%s/etc", directory);
    std::snprintf(prefix, sizeof prefix, "K%c.%03u.", which, index);
    NV_FILE f;
    NV_RESULT rc = NV_FileCreateTempEx(&f, nullptr, temp, sizeof temp, etc, nullptr, prefix, 6, ".tmp");
    if (rc != NV_SUCCESS) return rc;
    size_t written = 0;
    rc = NV_FileObjWrite(&f, &written, data, kKeySize);
    if (rc == NV_SUCCESS && written != kKeySize) rc = NV_EIO;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete key file.
    if (rc == NV_SUCCESS) rc = NV_FileObjFlush(&f, 0);
    // The file is closed on every path, and a close error counts as a failed write unless an
    // earlier error is already held.
    NV_RESULT closed = NV_FileCloseObject(&f);
    if (rc == NV_SUCCESS) rc = closed;
    if (rc == NV_SUCCESS)
        rc = NV_PathRename(temp, path, 0u);
    if (rc != NV_SUCCESS) {
        // Whether the write or the rename failed, the temporary file must not stay behind in etc/.
        NV_PathRemove(temp);
        return rc;
    }
    SyncDirectory(etc);
    return NV_SUCCESS;
}

// A new key: K1 is 16 random bytes, K2 the MD5 digest of 128 random bytes.
void NewKey(char which, uint8_t key[kKeySize])
{
    if (which == '1') {
        NV_CryptoRandom(key, kKeySize);
        return;
    }
    uint8_t random[kNewK2RandomBytes];
    NV_CryptoRandom(random, sizeof random);
    NV_MD5 md5;
    NV_Md5Init(&md5);
    NV_Md5Update(&md5, random, sizeof random);
    NV_Md5Final(key, &md5);
    NV_MemWipe(random, sizeof random);
}

// A key file that exists but cannot be used: traced, and told to the operator, since every
// stored record enciphered under that key waits on it. The file is left as it is.
void ReportUnusableKeyFile(const char* text)
{
    Trace("%s", text);
    WriteFrontEndMessage(kTraceContext, "LoadRecordKey", __FILE__, __LINE__, text);
}

// Reads key K<which> of the index, deciphered under wrap, or creates it when no key file exists.
// False on failure.
bool ObtainKey(const char* directory, char which, uint32_t index, const uint8_t wrap[kKeySize],
               uint8_t key[kKeySize])
{
    char path[NV_FILE_PATH_MAX + 1];
    std::snprintf(path, sizeof path, "%s/etc/K%c.%03u.bin", directory, which, index);
    // A second round only when another process created the file between our read and rename.
    for (int round = 0; round < 2; ++round) {
        char buffer[kSecretFileMaxSize + 1];
        size_t length = 0;
        char why[512];
        NV_RESULT rc = ReadOwnerOnlyFile(path, buffer, kSecretFileMaxSize, &length, kTraceContext,
                                         why, sizeof why);
        // Only the first 16 bytes are used, so a longer file is accepted. They are a single AES
        // block, which is why ECB without an initialisation vector is enough to unwrap them.
        if (rc == NV_SUCCESS && length >= kKeySize) {
            int aes = NV_AesCrypt(1, NV_AES_MODE_ECB, buffer, kKeySize, wrap, kKeySize, nullptr, key);
            NV_MemWipe(buffer, length);
            return aes == 0;
        }
        NV_MemWipe(buffer, length);
        if (rc == NV_SUCCESS) {
            // A new key here would make every record stored under the old one unreadable.
            char text[NV_FILE_PATH_MAX + 128];
            std::snprintf(text, sizeof text, "Chave de registro %s com %u bytes (esperados %u): nao usada",
                          path, unsigned(length), unsigned(kKeySize));
            ReportUnusableKeyFile(text);
            return false;
        }
        // Only a file that is certainly absent may lead to a new key. A permission or read error
        // could hide a key that is still in use.
        if (rc != NV_ENOENT) {
            char text[sizeof why + 64];
            std::snprintf(text, sizeof text, "Chave de registro nao usada: %s", why);
            ReportUnusableKeyFile(text);
            return false;
        }
        uint8_t fresh[kKeySize], stored[kKeySize];
        NewKey(which, fresh);
        // The file receives the wrapped form; the caller gets the fresh key itself, but only once
        // the file is in place.
        int aes = NV_AesCrypt(0, NV_AES_MODE_ECB, fresh, kKeySize, wrap, kKeySize, nullptr, stored);
        rc = aes == 0 ? WriteKeyFile(directory, path, which, index, stored) : NV_EINVAL;
        NV_MemWipe(stored, sizeof stored);
        if (rc == NV_SUCCESS) {
            std::memcpy(key, fresh, kKeySize);
            NV_MemWipe(fresh, sizeof fresh);
            return true;
        }
        NV_MemWipe(fresh, sizeof fresh);
        // Any error other than a name already taken would only repeat, so there is no second
        // round.
        if (rc != NV_EEXIST) {
            Trace("key file %s cannot be written (error %d)", path, int(rc));
            return false;
        }
    }
    Trace("key file %s cannot be read back", path);
    return false;
}

// LoadRecordKey with the state's lock held.
int LoadLocked(RecordKeyState& s, const char* given, uint32_t index)
{
    const char* directory = ChooseDirectory(s, given);
    // Checked before the state is touched, so a refused directory leaves the loaded key usable.
    // The limit also leaves room for the file names that are later built from the directory
    // without a length check.
    if (std::strlen(directory) > kDirectoryMax) {
        Trace("record key not loaded: key directory path longer than %u characters",
              unsigned(kDirectoryMax));
        return 1;
    }
    // This must run before the directory and index are overwritten below, since it compares the
    // new values with the ones the held key belongs to.
    if (!s.haveDirectory || std::strcmp(directory, s.directory) != 0 || index != s.index) Forget(s);
    // Compares pointers, not text: ChooseDirectory may have returned s.directory itself, and then
    // there is nothing to copy.
    if (directory != s.directory) {
        std::memmove(s.directory, directory, std::strlen(directory) + 1);
        s.haveDirectory = true;
    }
    s.index = index;
    // An index at or above the limit succeeds without loading a key; the call then only records
    // the directory for later ones. CryptRecord refuses such an index itself.
    if (index >= kRecordKeyIndexLimit || s.loaded) return 0;

    uint8_t mask[kKeySize], bootstrap[kKeySize], k1[kKeySize], k2[kKeySize];
    NV_CryptoRandom(mask, sizeof mask);
    bool ok = BuildBootstrapKey(s.directory, bootstrap);
    if (ok) ok = ObtainKey(s.directory, '1', index, bootstrap, k1);
    // Each wrapping key is wiped as soon as the next one has been obtained, on failure as well.
    NV_MemWipe(bootstrap, sizeof bootstrap);
    if (ok) ok = ObtainKey(s.directory, '2', index, k1, k2);
    NV_MemWipe(k1, sizeof k1);
    if (ok) {
        // With a key byte of 0x5A and a mask byte of 0x3C, 0x66 is stored; CryptRecord XORs 0x66
        // with 0x3C and gets 0x5A back. The mask is drawn anew at each load.
        for (size_t i = 0; i < kKeySize; ++i) s.masked[i] = uint8_t(k2[i] ^ mask[i]);
        std::memcpy(s.mask, mask, kKeySize);
        s.loaded = true;
    }
    NV_MemWipe(k2, sizeof k2);
    NV_MemWipe(mask, sizeof mask);
    return ok ? 0 : 1;
}

// Takes at most eight characters and lowers ASCII letters only, so "EMPRESA01" gives "empresa0". A
// null identifier counts as empty.
void LowerPrefix(const char* id, uint8_t out[kIdentifierChars], size_t* count)
{
    size_t n = 0;
    if (id)
        for (; n < kIdentifierChars && id[n]; ++n) {
            unsigned char c = static_cast<unsigned char>(id[n]);
            out[n] = (c >= 'A' && c <= 'Z') ? uint8_t(c - 'A' + 'a') : c;
        }
    *count = n;
}

}  // namespace

NV_RESULT LoadRecordKeySecret(const char* path, RecordKeySecret* out, char* why, size_t whySize)
{
    if (why && whySize) why[0] = '\0';
    if (!out) return NV_EINVAL;
    return LoadSecretStruct(path, out, BindFields, kTraceContext, why, whySize);
}

NV_RESULT FormatRecordKeySecret(const RecordKeySecret& secret, char* buffer, size_t size)
{
    return FormatSecretStruct(secret, BindFields, buffer, size);
}

// Looks only at the secret file; it neither creates key files nor touches the shared state, and it
// ignores a directory remembered by LoadRecordKey.
NV_RESULT CheckRecordKeySecret(const char* keyDirectory, char* why, size_t whySize)
{
    const char* directory =
        keyDirectory && *keyDirectory ? keyDirectory : ResolveBasePath(kRecordKeyBaseDirectory);
    char path[NV_FILE_PATH_MAX + 1];
    NV_RESULT rc = SecretPath(directory, path, sizeof path);
    if (rc != NV_SUCCESS) {
        if (why && whySize) std::snprintf(why, whySize, "key directory path too long");
        return rc;
    }
    RecordKeySecret secret;
    rc = LoadRecordKeySecret(path, &secret, why, whySize);
    NV_MemWipe(&secret, sizeof secret);
    return rc;
}

int LoadRecordKey(const char* keyDirectory, uint32_t keyIndex)
{
    MutexHold hold(&g_state.mutex);
    return LoadLocked(g_state, keyDirectory, keyIndex);
}

// The same call enciphers and deciphers, because OFB XORs the data with a key stream that does not
// depend on it. Identifiers, index and extra byte must therefore be the same both times. Returns
// 0, or 1 on any failure.
int CryptRecord(void* output, const void* input, size_t length, const char* idA, const char* idB,
                uint32_t keyIndex, uint8_t extra)
{
    if (keyIndex >= kRecordKeyIndexLimit) return 1;
    if (length > 0 && (!output || !input)) return 1;
    // Held to the end, so that no other thread can change the key between loading and unmasking
    // it.
    MutexHold hold(&g_state.mutex);
    if (LoadLocked(g_state, nullptr, keyIndex) != 0) return 1;
    // Comes after the load, so an empty record still reports a key that cannot be loaded. Null
    // buffers are accepted in this case.
    if (length == 0) return 0;

    // Initialisation vector from the record's identifiers, the key index and the extra byte.
    uint8_t a[kIdentifierChars], b[kIdentifierChars];
    size_t aCount = 0, bCount = 0;
    LowerPrefix(idA, a, &aCount);
    LowerPrefix(idB, b, &bCount);
    const uint8_t indexBytes[4] = {uint8_t(keyIndex & 0xFF), 0, 0, 0};
    uint8_t iv[16];
    NV_MD5 md5;
    NV_Md5Init(&md5);
    NV_Md5Update(&md5, a, aCount);
    NV_Md5Update(&md5, b, bCount);
    NV_Md5Update(&md5, indexBytes, sizeof indexBytes);
    NV_Md5Update(&md5, &extra, 1);
    NV_Md5Final(iv, &md5);

    uint8_t key[kKeySize];
    for (size_t i = 0; i < kKeySize; ++i) key[i] = uint8_t(g_state.masked[i] ^ g_state.mask[i]);

    int rc;
    const size_t tail = length % 16;
    // A record of up to 16 bytes, or of whole blocks, takes one pass, and the output is as long as
    // the input.
    if (length <= 16 || tail == 0) {
        rc = NV_AesCrypt(0, NV_AES_MODE_OFB, input, length, key, kKeySize, iv, output);
    } else {
        // For 40 bytes, whole is 32 and tail is 8: the first pass covers bytes 0 to 31, bytes 32
        // to 39 are copied, and the second pass covers 24 to 39. Bytes 24 to 31 are thus XORed
        // twice. The order of XORs does not matter, so running the same two passes again restores
        // the record.
        const size_t whole = length - tail;
        uint8_t* out = static_cast<uint8_t*>(output);
        const uint8_t* in = static_cast<const uint8_t*>(input);
        rc = NV_AesCrypt(0, NV_AES_MODE_OFB, in, whole, key, kKeySize, iv, out);
        if (rc == 0) {
            std::memmove(out + whole, in + whole, tail);
            rc = NV_AesCrypt(0, NV_AES_MODE_OFB, out + length - 16, 16, key, kKeySize, iv,
                             out + length - 16);
        }
    }
    NV_MemWipe(key, sizeof key);
    NV_MemWipe(iv, sizeof iv);
    return rc == 0 ? 0 : 1;
}

int CryptStoredRecord(void* output, const void* input, size_t length, const char* idA,
                      const char* idB, uint32_t keyIndex, uint8_t extra)
{
    return CryptRecord(output, input, length, idA, idB, keyIndex, extra);
}

// Also clears the directory, so the next call that names none falls back to the built-in one.
void ForgetRecordKeyForTest()
{
    MutexHold hold(&g_state.mutex);
    Forget(g_state);
    g_state.directory[0] = '\0';
    g_state.haveDirectory = false;
    g_state.index = 0;
}

// Returns only when the secret file of the built-in directory can be used; otherwise the process
// ends with status 1.
void RequireRecordKeySecret()
{
    char why[256] = "";
    if (CheckRecordKeySecret(nullptr, why, sizeof why) == NV_SUCCESS) return;
    // Only on the standard error: a start that fails leaves nothing behind in the tree.
    std::fflush(stdout);
    std::fprintf(stderr, "Arquivo de chaves %s invalido: %s\n", kRecordKeySecretFile, why);
    std::fflush(stderr);
    std::exit(1);
}
