// nv_block8.cpp - hex pairs, the keyed 8-byte block cipher and the instalment split.
#include "nv_block8.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "nv_memory.h"
#include "nv_string.h"

namespace {

// The flag is separate from the bytes, so no table content is mistaken for a missing table.
struct TableState {
    bool installed = false;
    uint8_t t[kBlock8TableSize] = {};
};

TableState g_table;

// Half-round A: four key bytes from k; k is left on the last one used.
inline int Wrap(int k)
{
    // The remainder of a negative k would be negative and index before the key; Block8Transform's
    // range checks rule that out.
    return k % int(kBlock8KeyLength);
}

// The A half-rounds a transform runs before k meets the stop value, or 0 when it never does.
// The key index takes at most 15 values after an A half-round, so 16 steps decide.
int CountRounds(int start, int step, int stop)
{
    // Replays only the index moves of Transform, so the two must change together. Start 0, step 1,
    // stop 0 gives 4, 11, 3, ... after successive A half-rounds and meets 0 at the ninth. With
    // step 5 a full round moves k by 15, so from start 0 it is 8 each time and stop 0 is never
    // met.
    int k = start;
    for (int rounds = 1; rounds <= 16; ++rounds) {
        k = Wrap(k + 3);        // A
        k = Wrap(k + step);
        if (k == stop) return rounds;
        k = Wrap(k + 2);        // B
        k = Wrap(k + step);
    }
    return 0;
}

void Transform(const uint8_t* T, uint8_t b[8], const uint8_t* key, int k, int step, int rounds)
{
    uint8_t* L = b;
    uint8_t* R = b + 4;
    for (int round = 0; round < rounds; ++round) {
        R[0] ^= T[L[0] ^ key[k]];
        k = Wrap(k + 1);
        R[1] ^= T[L[1] ^ key[k]];
        k = Wrap(k + 1);
        R[2] ^= T[L[2] ^ key[k]];
        k = Wrap(k + 1);
        R[3] ^= T[L[3] ^ key[k]];
        k = Wrap(k + step);
        // The last round has no B half-round: nine rounds use 9 x 4 + 8 x 3 = 60 key bytes.
        // Beginning and ending with A lets the same loop run the sequence backwards.
        if (round + 1 == rounds) break;
        L[1] ^= T[R[0] ^ key[k]];
        // This byte takes R[0] in place of a key byte, so B uses three key bytes, not four. The
        // four B lines read only R and the key, so their order does not matter.
        L[2] ^= T[R[1] ^ R[0]];
        L[3] ^= T[R[2] ^ key[Wrap(k + 1)]];
        L[0] ^= T[R[3] ^ key[Wrap(k + 2)]];
        k = Wrap(k + 2);
        k = Wrap(k + step);
    }
}

bool IsHexText(const char* text, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

NV_RESULT HexPairsToBytes(const char* text, uint8_t* out, size_t n)
{
    if (!out && n >= 2) return NV_EINVAL;
    // Zeroed before the text is read, so failures leave zeros; text and out must therefore not
    // overlap.
    if (out) std::memset(out, 0, n / 2);
    if (n % 2 != 0 || (n && !text) || !IsHexText(text, n)) return NV_EINVAL;
    if (n == 0) return NV_SUCCESS;
    return NV_HexDecode(out, n / 2, text, n, 0, 0);
}

void BytesToHexPairs(const uint8_t* bytes, char* out, size_t n)
{
    if (!out || !bytes || n == 0) return;
    NV_HexEncode(out, 2 * n, bytes, n, NV_HEX_UPPER);
}

void Block8InstallTable(const uint8_t* table)
{
    // The table is replaced without a lock, and the flag is set before the bytes arrive, so no
    // transform may run meanwhile.
    NV_MemWipe(g_table.t, sizeof g_table.t);
    g_table.installed = table != nullptr;
    if (table) std::memcpy(g_table.t, table, sizeof g_table.t);
}

int Block8HasTable()
{
    return g_table.installed ? 1 : 0;
}

NV_RESULT Block8Transform(uint8_t block[8], const uint8_t key[kBlock8KeyLength], int start, int step, int stop)
{
    if (!g_table.installed || !block || !key) return NV_EINVAL;
    const int last = int(kBlock8KeyLength) - 1;
    if (start < 0 || start > last || step < 0 || step > last || stop < 0 || stop > last) return NV_EINVAL;
    // Counted before the block is touched, so unreachable parameters fail without a half-done
    // transform.
    const int rounds = CountRounds(start, step, stop);
    if (rounds == 0) return NV_EINVAL;
    Transform(g_table.t, block, key, start, step, rounds);
    return NV_SUCCESS;
}

NV_RESULT CryptBlock8ByFlags(unsigned flags, uint8_t* buffer, size_t size, const uint8_t key[kBlock8KeyLength])
{
    if (!g_table.installed || !buffer || !key) return NV_EINVAL;
    if (flags & BLOCK8_DECIPHER) {
        uint8_t block[8];
        if (flags & BLOCK8_HEX) {
            // Decoding into a local block keeps the caller's buffer intact when the text is bad.
            if (size < 16 || HexPairsToBytes(reinterpret_cast<const char*>(buffer), block, 16) != NV_SUCCESS)
                return NV_EINVAL;
        } else {
            if (size < 8) return NV_EINVAL;
            std::memcpy(block, buffer, 8);
        }
        // Walks the enciphering key groups from last to first: A reads bytes 11 to 14, 14 + 9
        // wraps to 8, B reads 8 to 10, 10 + 9 wraps to 4. The last A reads 0 to 3 and leaves k at
        // 12.
        NV_RESULT rc = Block8Transform(block, key, 11, 9, 12);
        // Only 8 bytes are replaced; after hex input the last 8 digits stay in the buffer.
        if (rc == NV_SUCCESS) std::memcpy(buffer, block, 8);
        NV_MemWipe(block, sizeof block);
        return rc;
    }
    // Compares the whole value, unlike the bit tests above: 0x10 gives hex, 0x30 gives raw bytes.
    const bool hex = flags == BLOCK8_HEX;
    if (size < (hex ? 16u : 8u)) return NV_EINVAL;
    NV_RESULT rc = Block8Transform(buffer, key, 0, 1, 0);
    if (rc == NV_SUCCESS && hex) {
        uint8_t block[8];
        // The digits overwrite the bytes they are made from, so encoding needs a copy.
        std::memcpy(block, buffer, 8);
        BytesToHexPairs(block, reinterpret_cast<char*>(buffer), 8);
    }
    return rc;
}

NV_RESULT SplitAmountInstallments(const char* amount, int n, char* first, size_t firstSize, char* other,
                                  size_t otherSize)
{
    if (first && firstSize) first[0] = '\0';
    if (other && otherSize) other[0] = '\0';
    if (!amount || n < 1 || !first || !other) return NV_EINVAL;
    const size_t length = std::strlen(amount);
    // Eighteen digits stay below the int64_t limit of about 9.22e18, so the sum below cannot
    // overflow.
    if (length == 0 || length > 18) return NV_EINVAL;
    int64_t x = 0;
    for (size_t i = 0; i < length; ++i) {
        if (amount[i] < '0' || amount[i] > '9') return NV_EINVAL;
        x = x * 10 + (amount[i] - '0');
    }
    int64_t c = x / n;
    // 1000 in 3 gives c = 333 and a first instalment of 1000 - 666 = 334; 5 in 10 gives 0 and 5.
    const int64_t firstValue = x - c * (n - 1);
    if (n == 1) c = 0;

    char a[24], b[24];
    std::snprintf(a, sizeof a, "%" PRId64, firstValue);
    std::snprintf(b, sizeof b, "%" PRId64, c);
    // Both sizes are checked before either copy, so a short buffer leaves both texts empty. "334"
    // needs 4 bytes.
    if (std::strlen(a) >= firstSize || std::strlen(b) >= otherSize) return NV_ERANGE;
    std::memcpy(first, a, std::strlen(a) + 1);
    std::memcpy(other, b, std::strlen(b) + 1);
    return NV_SUCCESS;
}
