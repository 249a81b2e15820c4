// nv_pinblock.cpp - working key, PIN blocks, key-encryption keys, key vault and triple DES of the
// bank module's terminal PIN handling.
#include "nv_pinblock.h"

#include <mbedtls/base64.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "nv_aes.h"
#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_string.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Process-wide state

struct WorkingKeyState {
    // Any value from 0 up means a working key is loaded; PinKeyInit stores its code here and
    // HasWorkingKey tests it.
    int state = -1;                              // PinKeyState: -1 no working key
    uint8_t key[8] = {};                         // the clear working key
    char kind[3] = {};                           // "50" once PinKeyInit has run
    char field[kPinKeyFieldLength + 1] = {};     // enciphered key (16 hex) + 2 check letters
    char checkPair[2] = {};                      // the check letters a PIN field must end with
    uint8_t kek[16] = {};                        // key-encryption key of PinBlockTranslate
    int kekResult = 0;                           // 1 after a successful derivation
    uint8_t zoneKek[16] = {};                    // key-encryption key of PinBlockTranslateLoaded
    bool zoneKekLoaded = false;
};

WorkingKeyState g_wk;

struct MaterialState {
    // Guards the three members below. It is held while the loader runs, so a loader must not call
    // back into the functions that use the key material: the mutex is not recursive and they would
    // block.
    std::mutex mutex;
    bool held = false;
    PinKeyMaterial material = {};
    PinKeyMaterialLoader loader = nullptr;
};

MaterialState& Material()
{
    static MaterialState m;
    return m;
}

// Wipes a local secret when the scope ends, whatever the exit.
template <size_t N>
struct Secret {
    uint8_t b[N] = {};
    ~Secret() { NV_MemWipe(b, N); }
    uint8_t* data() { return b; }
};

// ---------------------------------------------------------------------------------------------
// Small helpers

inline bool IsHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

inline bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Length of a text, looking no further than max characters.
size_t BoundedLength(const char* text, size_t max)
{
    // A result equal to max means no terminator was met. Callers ask for one character more than
    // they accept, which lets them tell a text of the full length from one that is longer.
    size_t n = 0;
    while (n < max && text[n]) ++n;
    return n;
}

void DesEncrypt(uint8_t block[8], const uint8_t key[8])
{
    NV_DesEcbBlock(0, block, key, block);
}

void DesDecrypt(uint8_t block[8], const uint8_t key[8])
{
    NV_DesEcbBlock(1, block, key, block);
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n)
{
    // The differences of all bytes are gathered before the verdict, so the time taken does not
    // tell where the first one lies.
    uint8_t diff = 0;
    for (size_t i = 0; i < n; ++i) diff = uint8_t(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// Copies the key material's part out under the material lock. False without material.
bool CopyMaterial(PinKeyMaterial* out)
{
    // Comes before the lock, because PinKeyMaterialDecipher takes the same mutex itself.
    if (PinKeyMaterialDecipher() != 0) return false;
    MaterialState& m = Material();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Tested again since PinKeyMaterialInstall with null may have dropped the material between the
    // two locks.
    if (!m.held) return false;
    *out = m.material;
    return true;
}

// The built-in master key in clear (unwrapped from the key material). False without material.
bool BuiltInMasterKey(uint8_t master[8])
{
    PinKeyMaterial km;
    if (!CopyMaterial(&km)) {
        NV_MemWipe(&km, sizeof km);
        return false;
    }
    std::memcpy(master, km.masterKeyWrapped, 8);
    DesDecrypt(master, km.keyEncryptionKey);
    NV_MemWipe(&km, sizeof km);
    return true;
}

bool ExactHex(const char* text, size_t n, uint8_t* out);

// The master key: the 16 given hex digits, or the built-in one when null. False when the text is
// malformed or there is no key material.
bool MasterKey(const char* masterHex, uint8_t master[8])
{
    if (masterHex) return ExactHex(masterHex, 16, master);
    return BuiltInMasterKey(master);
}

// Card-number field of a format-0 block: four zero nibbles, then the 12 digits before the last
// one; fewer digits are padded with zeros on the left.
void CardNumberBlock(const char* digits, size_t n, uint8_t block[8])
{
    char field[16];
    std::memset(field, '0', sizeof field);
    if (n > 1) {
        // For 1234567890123456, 15 digits remain without the last one and the final 12 of them,
        // 456789012345, go to the right end. The block becomes 00 00 45 67 89 01 23 45.
        size_t take = n - 1;  // without the check digit
        if (take > 12) take = 12;
        std::memcpy(field + 16 - take, digits + (n - 1 - take), take);
    }
    for (int i = 0; i < 8; ++i)
        block[i] = uint8_t(((field[2 * i] - '0') << 4) | (field[2 * i + 1] - '0'));
    NV_MemWipe(field, sizeof field);
}

// PIN field of a format-0 block: control nibble 0, length, the digits, F padding. The digits are
// checked by the caller.
void PinField(const char* pin, size_t length, uint8_t block[8])
{
    // Starting from F everywhere leaves the padding in place after the digits are written. PIN
    // 1234 gives 04 12 34 FF FF FF FF FF. The length may be 14 at most, as seven bytes hold the
    // digits.
    std::memset(block, 0xFF, 8);
    block[0] = uint8_t(length);
    for (size_t i = 0; i < length; ++i) {
        uint8_t nibble = uint8_t(pin[i] - '0');
        uint8_t& b = block[1 + i / 2];
        b = (i % 2 == 0) ? uint8_t((b & 0x0F) | (nibble << 4)) : uint8_t((b & 0xF0) | nibble);
    }
}

bool AllDigits(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (!IsDigit(text[i])) return false;
    return true;
}

// Card number of a terminal's card text (steps of the PIN-field decoding): skips one leading
// non-digit, ends at '=', holds 12 to 19 digits (cut to 19). False when it does not fit.
bool CardNumberOfText(const char* card, const char** digits, size_t* n)
{
    if (!card) return false;
    if (*card && !IsDigit(*card)) ++card;
    const char* eq = std::strchr(card, '=');
    size_t length = eq ? size_t(eq - card) : std::strlen(card);
    if (length < 12) return false;
    if (length > 19) length = 19;
    if (!AllDigits(card, length)) return false;
    *digits = card;
    *n = length;
    return true;
}

// Deciphered format-0 block to PIN digits: length byte at most limit (control nibble 0) and
// decimal digits. False when it does not fit.
bool PinFromClearBlock(const uint8_t clear[8], size_t limit, char* out)
{
    // The first byte holds both the control nibble and the length, and a limit below 16 forces the
    // control nibble to 0. A block deciphered under another key tends to fail here or at the digit
    // check. out needs room for limit + 1 characters.
    const size_t length = clear[0];
    if (length > limit) return false;
    char digits[16];
    NV_HexEncode(digits, sizeof digits, clear + 1, 7, NV_HEX_UPPER);
    bool ok = AllDigits(digits, length);
    if (ok) {
        std::memcpy(out, digits, length);
        out[length] = '\0';
    }
    NV_MemWipe(digits, sizeof digits);
    return ok;
}

// Clear PIN from a PIN block enciphered under a single-DES key and the card text. The block is
// deciphered and XORed in place; the caller wipes it.
bool RecoverPin(uint8_t block[8], const uint8_t key[8], const char* card, size_t limit, char* out)
{
    const char* digits;
    size_t n;
    if (!CardNumberOfText(card, &digits, &n)) return false;
    DesDecrypt(block, key);
    uint8_t pan[8];
    CardNumberBlock(digits, n, pan);
    // XOR with the same card field undoes the one applied when the block was built, leaving the
    // PIN field.
    for (int i = 0; i < 8; ++i) block[i] ^= pan[i];
    NV_MemWipe(pan, sizeof pan);
    return PinFromClearBlock(block, limit, out);
}

// A PIN block text: 16 or 18 characters, the first 16 hex digits.
bool PinBlockText(const char* text, uint8_t block[8])
{
    if (!text) return false;
    // Looking at 19 characters tells 18 from anything longer. With 18, the last two, the place of
    // the check letters in a PIN field, are not used.
    const size_t n = BoundedLength(text, 19);
    if (n != 16 && n != 18) return false;
    return PinHexToBytes(block, text, 16) == 1;
}

// A text of exactly n hex digits into n/2 bytes.
bool ExactHex(const char* text, size_t n, uint8_t* out)
{
    return text && BoundedLength(text, n + 1) == n && PinHexToBytes(out, text, n) == 1;
}

void Md5(uint8_t digest[16], const void* a, size_t na, const void* b = nullptr, size_t nb = 0,
         const void* c = nullptr, size_t nc = 0)
{
    NV_MD5 ctx;
    NV_Md5Init(&ctx);
    NV_Md5Update(&ctx, a, na);
    if (nb) NV_Md5Update(&ctx, b, nb);
    if (nc) NV_Md5Update(&ctx, c, nc);
    NV_Md5Final(digest, &ctx);
}

// Key-encryption key from its enciphered form, the pass digest and the check value: the digest,
// moved by the check bytes, deciphers each half; the result must encipher zeros to the check.
bool DeriveKek(uint8_t key[16], uint8_t digest[16], const uint8_t* check, size_t n)
{
    // Only the first byte of each 4-byte group moves, modulo 256: 4 check bytes alter digest bytes
    // 0, 4, 8 and 12. n must not exceed 4, or the index would leave the 16-byte digest.
    for (size_t i = 0; i < n; ++i) digest[4 * i] = uint8_t(digest[4 * i] + check[i]);
    Des3DecryptBlock(key, digest);
    // For the second half, bytes 2, 6, 10 and 14 are lowered as well while the first change stays,
    // so the second key builds on the first.
    for (size_t i = 0; i < n; ++i) digest[4 * i + 2] = uint8_t(digest[4 * i + 2] - check[i]);
    Des3DecryptBlock(key + 8, digest);
    uint8_t zeros[8] = {};
    Des3EncryptBlock(zeros, key);
    bool ok = ConstantTimeEqual(zeros, check, n);
    NV_MemWipe(zeros, sizeof zeros);
    return ok;
}

// Target key text deciphered half by half under a key-encryption key.
bool TargetKey(const char* hex, const uint8_t kek[16], uint8_t target[16])
{
    if (!ExactHex(hex, 32, target)) return false;
    Des3DecryptBlock(target, kek);
    Des3DecryptBlock(target + 8, kek);
    return true;
}

bool HasWorkingKey()
{
    return g_wk.state >= 0;
}

void DecodeField(const char* card, const char* field, char* out, size_t limit)
{
    // Pass-through first: the field's first 8 characters.
    size_t n = field ? BoundedLength(field, 8) : 0;
    if (n) std::memcpy(out, field, n);
    out[n] = '\0';
    out[8] = '\0';
    // From here on each early return leaves the pass-through text as the answer. The function
    // reports no error: a field that cannot be decoded comes back as its first 8 characters, and a
    // null field as an empty text.
    if (!field || !HasWorkingKey()) return;

    const size_t length = BoundedLength(field, 20);
    if (length >= 3 && std::strncmp(field, "S0:", 3) == 0) {
        // The S0 form does not use the working key's value, only its presence. When
        // PinBlockDecodeS0 finds fewer than 16 hex digits it leaves out alone, so its result needs
        // no test.
        if (length >= 12) PinBlockDecodeS0(out, field + 3, card);
        return;
    }
    if (length != kPinKeyFieldLength) return;
    // The check letters tie the field to the current working key; a field made under an earlier
    // key stays undecoded unless its letters happen to agree.
    if (field[16] != g_wk.checkPair[0] || field[17] != g_wk.checkPair[1]) return;
    Secret<8> block;
    if (PinHexToBytes(block.data(), field, 16) != 1) return;
    char pin[16];
    if (RecoverPin(block.data(), g_wk.key, card, limit, pin)) std::memcpy(out, pin, std::strlen(pin) + 1);
    NV_MemWipe(pin, sizeof pin);
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Key material

void PinKeyMaterialSetLoader(PinKeyMaterialLoader loader)
{
    MaterialState& m = Material();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.loader = loader;
}

void PinKeyMaterialInstall(const PinKeyMaterial* material)
{
    MaterialState& m = Material();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The old material is wiped before the new is copied. Null therefore leaves nothing held, and
    // the next use turns to the loader, if one is set.
    NV_MemWipe(&m.material, sizeof m.material);
    m.held = material != nullptr;
    if (material) m.material = *material;
}

// Loads the material on demand and keeps it for later calls. Returns 0 once material is held. A
// failed load is not remembered, so each later call tries the loader again.
int PinKeyMaterialDecipher()
{
    MaterialState& m = Material();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (m.held) return 0;
    if (!m.loader) return -1;
    PinKeyMaterial loaded = {};
    if (m.loader(&loaded) == 0) {
        m.material = loaded;
        m.held = true;
    }
    NV_MemWipe(&loaded, sizeof loaded);
    return m.held ? 0 : -1;
}

// Deciphers the caller's own 8 bytes in place; unlike BuiltInMasterKey it does not take the
// wrapped key from the material, only the key-encryption key.
int PinMasterKeyUnwrap(uint8_t key[8])
{
    PinKeyMaterial km;
    if (!key || !CopyMaterial(&km)) {
        NV_MemWipe(&km, sizeof km);
        return -1;
    }
    DesDecrypt(key, km.keyEncryptionKey);
    NV_MemWipe(&km, sizeof km);
    return 0;
}

// -------------------------------------------------------------------------------------------------
// Hex and triple DES

int PinIsHex(const char* text, size_t n)
{
    if (!text) return n == 0;
    for (size_t i = 0; i < n; ++i)
        if (!IsHexDigit(text[i])) return 0;
    return 1;
}

int PinHexToBytes(uint8_t* out, const char* hex, size_t n)
{
    if (n % 2 != 0 || !PinIsHex(hex, n) || (n && !out)) return 0;
    return NV_HexDecode(out, n / 2, hex, n, 0, 0) == NV_SUCCESS ? 1 : 0;
}

int PinHexToBytesPad(uint8_t* out, const char* hex, size_t n, unsigned pad)
{
    if (!PinIsHex(hex, n) || (n && !out)) return 0;
    return NV_HexDecode(out, (n + 1) / 2, hex, n, NV_HEX_LEFT_ALIGN, pad & 0x0F) == NV_SUCCESS ? 1 : 0;
}

NV_RESULT PinBytesToHex(char* out, const uint8_t* bytes, size_t n)
{
    // Zero length succeeds before the pointers are tested, so they may be null then. The output
    // size passed on is n, whereas PinBytesToHexZ needs 2 * n + 1 with its terminator.
    if (n == 0) return NV_SUCCESS;
    if (!out || !bytes) return NV_EINVAL;
    return NV_NibblesToHex(out, n, bytes, n, NV_HEX_UPPER);
}

void PinBytesToHexZ(char* out, const uint8_t* bytes, size_t n)
{
    if (!out) return;
    if (NV_HexEncode(out, 2 * n + 1, bytes, n, NV_HEX_UPPER | NV_HEX_TERMINATE) != NV_SUCCESS) out[0] = '\0';
}

// Two-key triple DES: the first half of the key serves the outer steps and the second half the
// middle one, run the other way. With equal halves this comes down to single DES. Des3DecryptBlock
// undoes the steps in reverse.
void Des3EncryptBlock(uint8_t block[8], const uint8_t key[16])
{
    NV_DesEcbBlock(0, block, key, block);
    NV_DesEcbBlock(1, block, key + 8, block);
    NV_DesEcbBlock(0, block, key, block);
}

void Des3DecryptBlock(uint8_t block[8], const uint8_t key[16])
{
    NV_DesEcbBlock(1, block, key, block);
    NV_DesEcbBlock(0, block, key + 8, block);
    NV_DesEcbBlock(1, block, key, block);
}

// -------------------------------------------------------------------------------------------------
// Working key

int ComputeKeyCheckCode(const char* text16, char field[2])
{
    unsigned h = 0;
    // Each character counts with its low four bits, so 'A' weighs 1 like '1'. A text of zeros
    // ending in 1A gives 1 * 7 + 1 = 8, and the two halves of 08 become the letters a and i.
    for (int i = 0; i < 16; ++i) h = (h * 7 + (static_cast<unsigned char>(text16[i]) & 0x0F)) % 256;
    const char a = char('a' + (h >> 4));
    const char b = char('a' + (h & 15));
    const int same = field[0] == a && field[1] == b;
    field[0] = a;
    field[1] = b;
    return same;
}

uint8_t PinRandomKeyByte()
{
    uint8_t b;
    NV_CryptoRandom(&b, 1);
    // Bit 0x08 is made to balance the byte so that it has an even number of set bits: 0x13 has
    // three and becomes 0x1B, while 0x0B loses the bit and stays 0x03.
    b = uint8_t(b & ~0x08);
    if (__builtin_popcount(b) % 2 != 0) b = uint8_t(b | 0x08);
    return b;
}

void PinKeySetFixed(uint8_t out[8], const uint8_t master[8], const uint8_t value[8])
{
    // Only the clear key is set here; PinKeyInit adds the state, field and check letters that make
    // it usable. out receives the key enciphered under master.
    std::memcpy(g_wk.key, value, 8);
    std::memcpy(out, value, 8);
    DesEncrypt(out, master);
}

void PinKeySetRandom(uint8_t out[8], const uint8_t master[8])
{
    Secret<8> key;
    for (int i = 0; i < 8; ++i) key.b[i] = PinRandomKeyByte();
    PinKeySetFixed(out, master, key.data());
}

// Unwraps the master key, proves it against its check value and only then replaces the working
// key. On -2 the earlier working key, if any, stays as it was. PIN_WARN_ALT_MASTER means the key
// was set but the master matched the alternative check value.
int PinKeyInit(int code)
{
    PinKeyMaterial km;
    if (!CopyMaterial(&km)) {
        NV_MemWipe(&km, sizeof km);
        return -2;
    }
    Secret<8> master;
    std::memcpy(master.b, km.masterKeyWrapped, 8);
    DesDecrypt(master.b, km.keyEncryptionKey);

    int result = 0;
    uint8_t check[8] = {};
    DesEncrypt(check, master.b);
    if (!ConstantTimeEqual(check, km.masterCheck, 3)) {
        if (km.hasMasterCheckAlt && ConstantTimeEqual(check, km.masterCheckAlt, 3))
            result = PIN_WARN_ALT_MASTER;
        else
            result = -2;
    }
    if (result != -2) {
        uint8_t wrapped[8];
        // Code 55 selects the fixed key of the material; other codes get a random one. The code
        // must not be negative, or HasWorkingKey would still report none.
        if (code == 55)
            PinKeySetFixed(wrapped, master.b, km.fixedWorkingKey);
        else
            PinKeySetRandom(wrapped, master.b);
        g_wk.state = code;
        std::memcpy(g_wk.kind, "50", 3);
        PinBytesToHexZ(g_wk.field, wrapped, 8);
        // Order matters: the hex text ends with a terminator at index 16, which the check letters
        // then overwrite, and checkPair is copied only after they are there.
        ComputeKeyCheckCode(g_wk.field, g_wk.field + 16);
        g_wk.field[kPinKeyFieldLength] = '\0';
        std::memcpy(g_wk.checkPair, g_wk.field + 16, 2);
    }
    NV_MemWipe(&km, sizeof km);
    return result;
}

int PinKeyInitOk(int code)
{
    // The alternative-master warning counts as failure here even though the working key has been
    // set.
    return PinKeyInit(code) == 0 ? 1 : 0;
}

int PinKeyInitWithKey(const char* keyHex)
{
    Secret<8> key;
    if (!ExactHex(keyHex, 16, key.data())) return -1;
    int rc = PinKeyInit(9999);
    // PinKeyInit has chosen a random key; only the clear value is replaced, and the field and
    // check letters remain those it produced.
    if (rc == 0 || rc == PIN_WARN_ALT_MASTER) std::memcpy(g_wk.key, key.b, 8);
    return rc;
}

void PinKeyInfo(int* kind, int* version, char field[kPinKeyFieldLength])
{
    const bool has = HasWorkingKey();
    if (kind) *kind = has ? 50 : 99;
    if (version) *version = has ? 3 : -1;
    if (field) {
        if (has)
            std::memcpy(field, g_wk.field, kPinKeyFieldLength);
        else
            std::memset(field, '0', kPinKeyFieldLength);
    }
}

void PinKeyExchangeField(char out[kPinExchangeFieldLength])
{
    std::memset(out, '0', kPinExchangeFieldLength);
    std::memcpy(out, "99", 2);
    if (HasWorkingKey()) {
        std::memcpy(out, g_wk.kind, 2);
        std::memcpy(out + 2, g_wk.field, kPinKeyFieldLength);
    }
}

int PinKeyMakeRandom(const char* masterHex, char out[17])
{
    if (!out) return -1;
    out[0] = '\0';
    Secret<8> master;
    if (!MasterKey(masterHex, master.data())) return masterHex ? -1 : -2;
    Secret<8> key;
    for (int i = 0; i < 8; ++i) key.b[i] = PinRandomKeyByte();
    DesEncrypt(key.b, master.b);
    PinBytesToHexZ(out, key.b, 8);
    return 0;
}

// -------------------------------------------------------------------------------------------------
// PIN recovery

void PinBlockDecode(const char* card, const char* field, char out[9])
{
    if (out) DecodeField(card, field, out, 8);
}

void PinBlockDecodeLong(const char* card, const char* field, char out[13])
{
    if (out) DecodeField(card, field, out, 12);
}

int PinBlockDecodeS0(char out[9], const char* hex16, const char* card)
{
    Secret<8> block;
    if (!out || !hex16 || PinHexToBytes(block.data(), hex16, 16) != 1) return -1;
    Secret<8> key;
    // The key is the first 8 characters of the card text as they stand; a shorter text is filled
    // up with zero bytes, since Secret starts zeroed.
    const size_t n = card ? BoundedLength(card, 8) : 0;
    if (n) std::memcpy(key.b, card, n);
    DesDecrypt(block.b, key.b);
    std::memcpy(out, block.b, 8);
    out[8] = '\0';
    return 0;
}

int PinBlockDecodeWithKey(const char* masterHex, const char* workingKeyHex, const char* card,
                          const char* pinBlockHex, char out[9])
{
    Secret<8> master, working, block;
    if (!out || !ExactHex(workingKeyHex, 16, working.data()) || !ExactHex(pinBlockHex, 16, block.data()))
        return -1;
    if (!MasterKey(masterHex, master.data())) return -1;
    DesDecrypt(working.b, master.b);
    char pin[16];
    const bool ok = RecoverPin(block.data(), working.b, card, 8, pin);
    if (ok) std::memcpy(out, pin, std::strlen(pin) + 1);
    NV_MemWipe(pin, sizeof pin);
    return ok ? 0 : -1;
}

// -------------------------------------------------------------------------------------------------
// PIN blocks and translation

void PinBlockEncode3Des(char out[17], const char* pin, const char* card, const char* keyHex)
{
    if (!out) return;
    out[0] = '\0';
    if (!pin || !card) return;
    const size_t pinLength = BoundedLength(pin, 15);
    if (pinLength == 0 || pinLength > 14 || !AllDigits(pin, pinLength)) return;
    const char* eq = std::strchr(card, '=');
    const size_t n = eq ? size_t(eq - card) : std::strlen(card);
    if (n < 13 || n > 19 || !AllDigits(card, n)) return;
    Secret<16> key;
    if (!ExactHex(keyHex, 32, key.data())) return;

    Secret<8> block, pan;
    PinField(pin, pinLength, block.data());
    CardNumberBlock(card, n, pan.data());
    for (int i = 0; i < 8; ++i) block.b[i] ^= pan.b[i];
    Des3EncryptBlock(block.b, key.b);
    PinBytesToHexZ(out, block.b, 8);
}

void PinTextKey(uint8_t out[8], const char* text)
{
    char lowered[32];
    const size_t n = text ? BoundedLength(text, 32) : 0;
    // Only A to Z are lowered, so "AbC" and "abc" lead to the same key. Characters after the 32nd
    // do not count.
    for (size_t i = 0; i < n; ++i)
        lowered[i] = (text[i] >= 'A' && text[i] <= 'Z') ? char(text[i] - 'A' + 'a') : text[i];
    uint8_t digest[16];
    Md5(digest, lowered, n);
    std::memcpy(out, digest + 4, 8);
    NV_MemWipe(digest, sizeof digest);
    NV_MemWipe(lowered, sizeof lowered);
}

void PinBlockEncodeForText(char out[17], const char* pin, const char* text)
{
    if (!out) return;
    out[0] = '\0';
    if (!pin) return;
    const size_t pinLength = BoundedLength(pin, 9);
    if (pinLength == 0 || pinLength > 8 || !AllDigits(pin, pinLength)) return;
    Secret<8> master, key, block;
    if (!BuiltInMasterKey(master.data())) return;
    PinTextKey(key.data(), text);
    // The text's digest bytes are treated as a wrapped key and deciphered under the master key. No
    // card number is mixed into the block, unlike in PinBlockEncode3Des.
    DesDecrypt(key.b, master.b);
    NV_MemWipe(master.b, 8);
    PinField(pin, pinLength, block.data());
    DesEncrypt(block.b, key.b);
    PinBytesToHexZ(out, block.b, 8);
}

int PinKekDerive(uint8_t out[16], const char* keyHex, const char* pass, const char* checkHex)
{
    Secret<16> key, digest;
    uint8_t check[4];
    if (!out || !pass || !*pass) return 0;
    if (!ExactHex(keyHex, 32, key.data()) || !ExactHex(checkHex, 8, check)) return 0;
    Md5(digest.data(), pass, std::strlen(pass));
    if (!DeriveKek(key.b, digest.b, check, 4)) return 0;
    std::memcpy(out, key.b, 16);
    return 1;
}

int PinBlockTranslate(char out[17], const char* pinBlock, const char* targetKeyHex, const char* kekHex,
                      const char* pass, const char* checkHex)
{
    if (!HasWorkingKey()) return PIN_ERR_NO_WORKING_KEY;
    Secret<8> clear;
    if (!PinBlockText(pinBlock, clear.data())) return PIN_ERR_BLOCK;
    Secret<16> target;
    // A trial parse: it reports a bad target text before the key-encryption key is derived.
    // TargetKey then parses the same text again, so its result can be ignored.
    if (!ExactHex(targetKeyHex, 32, target.data())) return PIN_ERR_KEY;
    g_wk.kekResult = PinKekDerive(g_wk.kek, kekHex, pass, checkHex);
    if (g_wk.kekResult == 0) {
        // PinKekDerive leaves its output alone on failure, so a key from an earlier call would
        // still be there.
        NV_MemWipe(g_wk.kek, sizeof g_wk.kek);
        return PIN_ERR_KEK;
    }
    if (!out) return PIN_ERR_BLOCK;
    TargetKey(targetKeyHex, g_wk.kek, target.data());
    // The card field stays mixed into the block and only the enciphering key changes, so no card
    // number is needed.
    DesDecrypt(clear.b, g_wk.key);
    Des3EncryptBlock(clear.b, target.b);
    PinBytesToHexZ(out, clear.b, 8);
    return PIN_OK;
}

int PinKekLoadBase64(const char* key, const char* check, const char* pass)
{
    // One buffer serves the three decodings, so each result is copied out or hashed before the
    // next. The loaded key is replaced only at the end; on an error the earlier one stays. Errors:
    // -1 key, -2 check value, -3 check mismatch, -4 pass.
    Secret<512> buffer;
    size_t n = 0;
    if (!key || mbedtls_base64_decode(buffer.data(), 512, &n, reinterpret_cast<const unsigned char*>(key),
                                      std::strlen(key)) != 0 || n != 16)
        return -1;
    Secret<16> store;
    std::memcpy(store.b, buffer.b, 16);

    uint8_t checkBytes[4];
    size_t checkLength = 0;
    if (!check || mbedtls_base64_decode(buffer.data(), 512, &checkLength,
                                        reinterpret_cast<const unsigned char*>(check), std::strlen(check)) != 0
        || checkLength == 0 || checkLength > 4)
        return -2;
    std::memcpy(checkBytes, buffer.b, checkLength);

    if (!pass || mbedtls_base64_decode(buffer.data(), 512, &n, reinterpret_cast<const unsigned char*>(pass),
                                       std::strlen(pass)) != 0)
        return -4;
    Secret<16> digest;
    Md5(digest.data(), buffer.b, n);
    if (!DeriveKek(store.b, digest.b, checkBytes, checkLength)) return -3;
    std::memcpy(g_wk.zoneKek, store.b, 16);
    g_wk.zoneKekLoaded = true;
    return PIN_OK;
}

int PinBlockTranslateLoaded(char out[17], const char* pinBlock, const char* targetKeyHex)
{
    Secret<8> clear;
    if (!PinBlockText(pinBlock, clear.data())) return PIN_ERR_LOADED_BLOCK;
    if (!g_wk.zoneKekLoaded) return PIN_ERR_NOT_LOADED;
    Secret<16> target;
    if (targetKeyHex) {
        if (!TargetKey(targetKeyHex, g_wk.zoneKek, target.data())) return PIN_ERR_LOADED_TARGET;
    } else {
        std::memcpy(target.b, g_wk.zoneKek, 16);
    }
    if (!HasWorkingKey()) return PIN_ERR_NO_WORKING_KEY;
    DesDecrypt(clear.b, g_wk.key);
    // The card field begins with two zero bytes, so the length byte can be read without the card
    // number. Values outside 4 to 8 are refused, which also catches many blocks made under another
    // key.
    if (clear.b[0] < 4 || clear.b[0] > 8) return PIN_ERR_PIN_LENGTH;
    if (!out) return PIN_ERR_LOADED_BLOCK;
    Des3EncryptBlock(clear.b, target.b);
    PinBytesToHexZ(out, clear.b, 8);
    return PIN_OK;
}

int PinBlockReencrypt(const uint8_t keyBlock[kPinKeyBlockSize], const uint8_t block[8], uint8_t out[8])
{
    if (!keyBlock || !block || !out) return PIN_ERR_PIN_LENGTH;
    Secret<16> key;
    std::memcpy(key.b, keyBlock + kPinKeyBlockKeyOffset, 16);
    if (!HasWorkingKey()) return PIN_ERR_NO_WORKING_KEY;
    Secret<8> clear;
    std::memcpy(clear.b, block, 8);
    DesDecrypt(clear.b, g_wk.key);
    if (clear.b[0] < 4 || clear.b[0] > 8) return PIN_ERR_PIN_LENGTH;
    Des3EncryptBlock(clear.b, key.b);
    std::memcpy(out, clear.b, 8);
    return PIN_OK;
}

int PinBlockAnsi(const uint8_t keyBlock[kPinKeyBlockSize], const char* card, const char* pin, uint8_t out[8])
{
    if (!card) return PIN_ERR_CARD;
    if (!pin) return PIN_ERR_PIN;
    size_t pinLength = 0;
    while (pinLength < 13 && IsDigit(pin[pinLength])) ++pinLength;
    // Counting stops at the first non-digit and what follows is ignored; going up to 13 exposes a
    // PIN longer than 12.
    if (pinLength < 4 || pinLength > 12) return PIN_ERR_PIN;
    if (!keyBlock || !out) return PIN_ERR_CARD;
    Secret<16> key;
    std::memcpy(key.b, keyBlock + kPinKeyBlockKeyOffset, 16);
    size_t n = 0;
    while (n < 20 && IsDigit(card[n])) ++n;
    if (n < 13 || n > 19) return PIN_ERR_CARD;

    Secret<8> block, pan;
    PinField(pin, pinLength, block.data());
    CardNumberBlock(card, n, pan.data());
    for (int i = 0; i < 8; ++i) block.b[i] ^= pan.b[i];
    Des3EncryptBlock(block.b, key.b);
    std::memcpy(out, block.b, 8);
    return PIN_OK;
}

// -------------------------------------------------------------------------------------------------
// Key vault and chaining

void PinVaultKey(uint8_t key[32], uint8_t iv[16], const char* password)
{
    const char* p = password ? password : "";
    const size_t n = std::strlen(p);
    // The digests chain: iv from the password, the first key half from password and iv, the second
    // from password, iv and first half.
    Md5(iv, p, n);
    Md5(key, p, n, iv, 16);
    Md5(key + 16, p, n, iv, 16, key, 16);
    // Each round hashes the whole 32-byte key and replaces one half, the first on even rounds and
    // the second on odd ones, 4096 times each. Changing the count or the order makes existing
    // vaults unreadable; iv keeps its first value.
    for (unsigned i = 0; i < 8192; ++i) {
        uint8_t digest[16];
        Md5(digest, key, 32);
        std::memcpy(key + (i % 2) * 16, digest, 16);
        NV_MemWipe(digest, sizeof digest);
    }
}

void PinVaultStamp(uint8_t out[16], const uint8_t vault[kPinVaultSize])
{
    uint8_t t[4];
    NV_StoreU32LE(t, uint32_t(std::time(nullptr)));
    NV_MD5 ctx;
    NV_Md5Init(&ctx);
    // kPinVaultSize must be a multiple of 128, or the last step would read past the vault.
    for (size_t off = 0; off < kPinVaultSize; off += 128) {
        NV_Md5Update(&ctx, vault + off, 128);
        NV_Md5Update(&ctx, t, sizeof t);
        // The context as it stands, field by field (little-endian words).
        uint8_t snapshot[152];
        // The context is copied before being hashed into itself, as the update changes it. The
        // layout of NV_MD5 thus shapes the stamp, and snapshot must be large enough for all the
        // fields copied.
        size_t at = 0;
        at += size_t(NV_StoreU32LE(snapshot + at, ctx.countLow));
        at += size_t(NV_StoreU32LE(snapshot + at, ctx.countHigh));
        for (uint32_t w : ctx.state) at += size_t(NV_StoreU32LE(snapshot + at, w));
        std::memcpy(snapshot + at, ctx.buffer, sizeof ctx.buffer);
        at += sizeof ctx.buffer;
        for (uint32_t w : ctx.block) at += size_t(NV_StoreU32LE(snapshot + at, w));
        NV_Md5Update(&ctx, snapshot, at);
        NV_MemWipe(snapshot, sizeof snapshot);
    }
    NV_Md5Final(out, &ctx);
}

int PinVaultOpen(uint8_t out[kPinKeyBlockSize], const uint8_t vault[kPinVaultSize], const char* password,
                 const uint8_t* newKey)
{
    if (!out || !vault || !password) return -3;
    Secret<32> aesKey;
    Secret<16> iv;
    PinVaultKey(aesKey.data(), iv.data(), password);
    uint8_t* plain = static_cast<uint8_t*>(NV_MemMalloc(kPinVaultSize));  // wiped by NV_MemFree
    if (!plain) return -3;
    // -3 covers bad arguments, lack of memory, failed deciphering and a wrong key check; -4 means
    // the key check passed but the stored password did not match.
    int rc = NV_AesCrypt(1, NV_AES_MODE_CBC, vault, kPinVaultSize, aesKey.b, 32, iv.b, plain) == NV_SUCCESS
                 ? PIN_OK
                 : -3;
    Secret<16> k, t;
    if (rc == PIN_OK) {
        std::memcpy(k.b, plain + kPinVaultKeyOffset, 16);
        std::memcpy(t.b, newKey ? newKey : k.b, 16);
        uint8_t check[8] = {};
        Des3EncryptBlock(check, k.b);
        // A wrong password gives a wrong AES key and thus garbage, which this 3-byte check is
        // there to detect.
        if (!ConstantTimeEqual(check, plain + kPinVaultCheckOffset, 3)) rc = -3;
        NV_MemWipe(check, sizeof check);
    }
    if (rc == PIN_OK) {
        // The stored password must be terminated inside the vault and equal the given one.
        const char* stored = reinterpret_cast<const char*>(plain + kPinVaultPasswordOffset);
        const size_t room = kPinVaultSize - kPinVaultPasswordOffset;
        const size_t storedLength = BoundedLength(stored, room);
        const size_t given = BoundedLength(password, room);
        if (storedLength == room || storedLength != given
            || !ConstantTimeEqual(reinterpret_cast<const uint8_t*>(stored),
                                  reinterpret_cast<const uint8_t*>(password), given))
            rc = -4;
    }
    NV_MemFree(plain);
    if (rc != PIN_OK) return rc;
    if (newKey) {
        // newKey comes enciphered under the vault's key; without it the vault's own key goes out
        // as it is.
        Des3DecryptBlock(t.b, k.b);
        Des3DecryptBlock(t.b + 8, k.b);
    }
    std::memset(out, 0, kPinKeyBlockSize);
    PinVaultStamp(out, vault);
    std::memcpy(out + kPinKeyBlockKeyOffset, t.b, 16);
    return PIN_OK;
}

int PinCbcEncrypt3Des(const uint8_t keyBlock[kPinKeyBlockSize], const uint8_t* data, size_t length,
                      const uint8_t iv[8], uint8_t* out)
{
    // No padding is added, so whole blocks are required. An empty message succeeds whatever the
    // pointers are.
    if (length % 8 != 0) return -1;
    if (length == 0) return 0;
    if (!keyBlock || !data || !iv || !out) return -1;
    Secret<16> key;
    std::memcpy(key.b, keyBlock + kPinKeyBlockKeyOffset, 16);
    Secret<8> chain, x;
    std::memcpy(chain.b, iv, 8);
    for (size_t off = 0; off < length; off += 8) {
        // The input is taken into x before out is written, so out and data may be the same buffer.
        // To continue a message, pass the last output block as the next iv.
        for (int i = 0; i < 8; ++i) x.b[i] = uint8_t(chain.b[i] ^ data[off + i]);
        Des3EncryptBlock(x.b, key.b);
        std::memcpy(out + off, x.b, 8);
        std::memcpy(chain.b, x.b, 8);
    }
    return 0;
}

void PinDebugDump(const char*, const void*, size_t)
{
}

void PinStateResetForTest()
{
    NV_MemWipe(&g_wk, sizeof g_wk);
    // Wiping sets state to 0, which HasWorkingKey takes for a loaded key; the assignment brings
    // back -1.
    g_wk = WorkingKeyState();
    MaterialState& m = Material();
    std::lock_guard<std::mutex> lock(m.mutex);
    NV_MemWipe(&m.material, sizeof m.material);
    m.held = false;
    m.loader = nullptr;
}
