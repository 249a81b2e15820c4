// nv_string_text.cpp - the string unit's text helpers for display, receipt and host fields:
// EBCDIC, accent folding, affixes, tokenizers, the per-thread print target, fixed-width fields,
// digit helpers, the XOR copy and the text digest mask. See nv_string.h.
#include <climits>
#include <cstdarg>
#include <cstring>

#include "nv_crypto.h"
#include "nv_memory.h"
#include "nv_string.h"
#include "nv_sync.h"
#include "nv_thread_local.h"

namespace {

// Code page 500 of the printable ASCII characters 0x20 to 0x7E.
const unsigned char kCp500[95] = {
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,  // ' '../
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,  // 0..?
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,  // @..O
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,  // P.._
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,  // `..o
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0xBB, 0xD0, 0xA1,        // p..~
};

// One entry per byte value, so a lookup indexed by an unsigned char can never leave a table. The
// constructor fills in layers, and each later step overwrites the entries of an earlier one, so
// their order matters.
struct Tables {
    unsigned char toEbcdic[256];
    unsigned char toAscii[256];
    unsigned char fold[256];

    Tables()
    {
        for (int i = 0; i < 256; ++i) {
            // The defaults: control bytes map to themselves and everything else to a blank, so a
            // byte that no later step sets comes out as a blank.
            toEbcdic[i] = i < 0x20 ? static_cast<unsigned char>(i) : 0x40;
            toAscii[i] = i < 0x20 ? static_cast<unsigned char>(i) : ' ';
            fold[i] = i >= 0x20 && i <= 0x7E ? static_cast<unsigned char>(i) : ' ';
        }
        // Fills both directions from the same row. 'A' is 0x41, so index 0x21 gives 0xC1, and
        // toAscii[0xC1] becomes 0x41 again.
        for (int c = 0x20; c <= 0x7E; ++c) {
            toEbcdic[c] = kCp500[c - 0x20];
            toAscii[kCp500[c - 0x20]] = static_cast<unsigned char>(c);
        }
        // These exceptions must follow the loop, which has just set the same entries. '!' and '|'
        // become blanks, and their codes 0x4F and 0xBB become blanks on the way back. The
        // backslash moves from 0xE0 to 0x6A in both directions.
        toEbcdic[static_cast<unsigned char>('!')] = 0x40;
        toEbcdic[static_cast<unsigned char>('|')] = 0x40;
        toEbcdic[static_cast<unsigned char>('\\')] = 0x6A;
        // One way only: 0x86 is also the code of 'f', so a 0x9F that was translated comes back as
        // 'f'.
        toEbcdic[0x9F] = 0x86;
        toAscii[0x4F] = ' ';
        toAscii[0xBB] = ' ';
        toAscii[0xE0] = ' ';
        toAscii[0x6A] = '\\';
        const struct {
            int from, to;
            char base;
        } kFolds[] = {{0xC0, 0xC4, 'A'}, {0xC7, 0xC7, 'C'}, {0xC8, 0xCB, 'E'}, {0xCC, 0xCF, 'I'},
                      {0xD1, 0xD1, 'N'}, {0xD2, 0xD6, 'O'}, {0xD9, 0xDC, 'U'}};
        for (const auto& f : kFolds) {
            // The lower-case letters lie 0x20 above their capitals, so one range serves both: 0xC9
            // folds to 'E' and 0xE9 to 'e'. Codes outside the ranges, such as 0xC5, keep the blank
            // from the first loop.
            for (int c = f.from; c <= f.to; ++c) {
                fold[c] = static_cast<unsigned char>(f.base);
                fold[c + 0x20] = static_cast<unsigned char>(f.base + ('a' - 'A'));
            }
        }
    }
};

// The function-local static is built on the first call, and the language guarantees that threads
// arriving together wait for one construction. Afterwards the tables are only read, so no lock is
// needed.
const Tables& Table()
{
    static const Tables tables;
    return tables;
}

// Works by length, not by terminator: zero bytes inside the buffer map to themselves and do not
// end the loop. For length 5 the result points at p[4].
unsigned char* Translate(void* buffer, size_t length, const unsigned char* table)
{
    if (!buffer || length == 0) return nullptr;
    unsigned char* p = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < length; ++i) p[i] = table[p[i]];
    return p + length - 1;
}

// The print slot of threads without a per-thread record.
NV_MUTEX_OBJ g_printLock;
// Guarded by g_printLock together with g_printSize. The lock is held from NV_StrPrintTarget until
// NV_StrPrintTo has taken both values.
char* g_printBuffer = nullptr;
size_t g_printSize = 0;

// The fixed byte of NV_MemXorCopy.
const unsigned char kXorByte = 0xA5;

// Only the space counts, so NV_CenterText keeps tabs and line ends as part of the text.
bool IsBlank(char c)
{
    return c == ' ';
}

}  // namespace

unsigned char* NV_AsciiToEbcdic(void* buffer, size_t length)
{
    return Translate(buffer, length, Table().toEbcdic);
}

unsigned char* NV_EbcdicToAscii(void* buffer, size_t length)
{
    return Translate(buffer, length, Table().toAscii);
}

char NV_FoldAccents(char* text)
{
    if (!text || !*text) return 0;
    const unsigned char* fold = Table().fold;
    // Runs from the end so that strlen is called once. The test comes before the decrement, which
    // lets the unsigned index finish at 0 without wrapping into the body.
    for (size_t i = strlen(text); i-- > 0;)
        text[i] = static_cast<char>(fold[static_cast<unsigned char>(text[i])]);
    return text[0];
}

char* NV_CopyPrintable(const char* source, char* output, size_t count)
{
    size_t n = 0;
    if (source) {
        while (n < count) {
            unsigned char c = static_cast<unsigned char>(source[n]);
            // The terminator is below 32, so this test also ends the copy at the end of the
            // source. The output needs room for count + 1 bytes.
            if (c < 32 || c > 127) break;
            output[n] = static_cast<char>(c);
            ++n;
        }
    }
    output[n] = '\0';
    return output + n;
}

// ---- affixes --------------------------------------------------------------------------------

namespace {

// The middle of text without its affixes: start and length.
void Middle(const char* text, const char* prefix, const char* suffix, size_t* start, size_t* length)
{
    size_t n = strlen(text);
    size_t p = prefix ? strlen(prefix) : 0;
    size_t s = suffix ? strlen(suffix) : 0;
    // The length is compared first, so memcmp never reads beyond a text shorter than the affix.
    bool hasPrefix = p > 0 && n >= p && std::memcmp(text, prefix, p) == 0;
    bool hasSuffix = s > 0 && n >= s && std::memcmp(text + n - s, suffix, s) == 0;
    size_t from = hasPrefix ? p : 0;
    size_t to = hasSuffix ? n - s : n;
    // Without this the unsigned subtraction below would wrap. "aba" with prefix "ab" and suffix
    // "ba" gives from 2 and to 1, so the length becomes 0.
    if (to < from) to = from;  // the affixes overlap: nothing between them
    *start = from;
    *length = to - from;
}

}  // namespace

char* NV_StrStripAffixes(const char* text, const char* prefix, const char* suffix)
{
    if (!text) return nullptr;
    size_t start, length;
    Middle(text, prefix, suffix, &start, &length);
    char* out = static_cast<char*>(NV_MemMalloc(length + 1));
    if (!out) return nullptr;
    std::memcpy(out, text + start, length);
    out[length] = '\0';
    return out;
}

char* NV_StrWithAffixes(const char* text, const char* prefix, const char* suffix)
{
    if (!text) return nullptr;
    if (!prefix) prefix = "";
    if (!suffix) suffix = "";
    size_t start, length;
    // The affixes are removed first and then added back, so a text that already has them does not
    // get them twice. Overlapping ones are written out in full: "aba" with "ab" and "ba" becomes
    // "abba".
    Middle(text, prefix, suffix, &start, &length);
    size_t p = strlen(prefix);
    size_t s = strlen(suffix);
    char* out = static_cast<char*>(NV_MemMalloc(p + length + s + 1));
    if (!out) return nullptr;
    std::memcpy(out, prefix, p);
    std::memcpy(out + p, text + start, length);
    std::memcpy(out + p + length, suffix, s);
    out[p + length + s] = '\0';
    return out;
}

// ---- print target and tokens ----------------------------------------------------------------

NV_RESULT NV_StrPrintTarget(char* buffer, size_t size)
{
    if (NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1)) {
        rec->printTarget = buffer;
        rec->printSize = size;
        return NV_SUCCESS;
    }
    // The lock is still held on return. It keeps other threads without a record from replacing the
    // slot before this thread's NV_StrPrintTo has read it.
    NV_MutexObjLock(&g_printLock);
    g_printBuffer = buffer;
    g_printSize = size;
    return NV_SUCCESS;
}

size_t NV_StrPrintTo(const char* format, ...)
{
    char* buffer;
    size_t size;
    if (NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(0)) {
        buffer = rec->printTarget;
        size = rec->printSize;
        rec->printTarget = nullptr;
        rec->printSize = 0;
    } else {
        // Reads the slot under the lock taken in NV_StrPrintTarget. Both values are now in locals,
        // so the lock can go before the formatting starts.
        buffer = g_printBuffer;
        size = g_printSize;
        g_printBuffer = nullptr;
        g_printSize = 0;
        NV_MutexObjUnlock(&g_printLock);
    }
    // Tested only after the target was cleared and the lock released, so a null format still uses
    // up the registration and leaves no lock behind.
    if (!buffer || !format) return 0;
    va_list ap;
    va_start(ap, format);
    size_t n = NV_StrVFormat(buffer, size, format, ap);
    va_end(ap);
    return n;
}

// Cuts the caller's text in place, so it must be writable and outlive the tokens. ",a,,b" with ","
// yields "a", then "b", then null; runs of delimiters produce no empty tokens.
char* NV_StrTokenR(char* text, const char* delimiters, char** position)
{
    if (!position) return nullptr;
    if (!text) text = *position;
    if (!text) return nullptr;
    // An empty set skips nothing and stops nowhere, so the whole remaining text is one token.
    if (!delimiters) delimiters = "";
    text += strspn(text, delimiters);
    if (!*text) {
        *position = nullptr;
        return nullptr;
    }
    char* end = text + strcspn(text, delimiters);
    // A token that ends at the text's own terminator leaves no position, so the next call with a
    // null text returns null without reading further.
    if (*end) {
        *end = '\0';
        *position = end + 1;
    } else {
        *position = nullptr;
    }
    return text;
}

// There is one position per thread, so starting a second text loses the place in the first. Nested
// loops need NV_StrTokenR with their own positions.
char* NV_StrToken(char* text, const char* delimiters)
{
    NV_THREAD_LOCAL* rec = NV_TraceGetThreadState(1);
    if (!rec) return nullptr;
    return NV_StrTokenR(text, delimiters, &rec->tokenPosition);
}

void CutToken(char* text, char delimiter, char* output)
{
    if (!text || !*text) return;
    size_t skip = 0;
    while (text[skip] == delimiter && text[skip]) ++skip;
    size_t n = 0;
    while (text[skip + n] && text[skip + n] != delimiter) ++n;
    // The token must be saved before the text is moved over it. ";;ab;cd" with ';' gives "ab" and
    // leaves ";cd". A null output just drops the token; otherwise it needs room for the token and
    // a terminator.
    if (output) {
        std::memmove(output, text + skip, n);
        output[n] = '\0';
    }
    // The ranges overlap, hence memmove; the extra byte carries the terminator along. A text of
    // delimiters alone becomes empty.
    std::memmove(text, text + skip + n, strlen(text + skip + n) + 1);
}

void OverlayWildcard(char* target, const char* source, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (source[i] != '?') target[i] = source[i];
}

size_t NV_CopyUntil(const char* text, char* output, size_t size, const char* delimiter)
{
    if (!text) text = "";
    size_t total = strlen(text);
    const char* at = delimiter && *delimiter ? std::strstr(text, delimiter) : nullptr;
    size_t part = at ? static_cast<size_t>(at - text) : total;
    if (output && size > 0) {
        size_t n = part < size - 1 ? part : size - 1;
        std::memcpy(output, text, n);
        output[n] = '\0';
    }
    // Independent of the output size, so a cut copy still advances correctly: "ab;cd" with ";" and
    // size 2 stores "a" and returns 3. A delimiter at the very end returns the same value as no
    // delimiter at all.
    return at ? part + strlen(delimiter) : total;
}

const void* NV_MemSearch(const void* haystack, const void* needle, size_t haystackLength,
                         size_t needleLength)
{
    if (!haystack || !needle || needleLength > haystackLength) return nullptr;
    return memmem(haystack, haystackLength, needle, needleLength);
}

NV_RESULT NV_MemXorCopy(void* output, uint32_t outputSize, const void* input, uint32_t inputSize)
{
    if (!output) outputSize = 0;
    if (!input) inputSize = 0;
    // A null input already has size 0 here, so strlen is never given a null pointer.
    if (inputSize > 0x7FFFFFFEu) {
        if (inputSize != 0x7FFFFFFFu) return NV_EINVAL;
        inputSize = static_cast<uint32_t>(strlen(static_cast<const char*>(input)) + 1);
    }
    uint32_t n = outputSize < inputSize ? outputSize : inputSize;
    unsigned char* out = static_cast<unsigned char*>(output);
    const unsigned char* in = static_cast<const unsigned char*>(input);
    for (uint32_t i = 0; i < n; ++i) out[i] = in[i] ^ kXorByte;
    // The bytes that fit have been written even when NV_ENOBUFS is returned.
    return outputSize < inputSize ? NV_ENOBUFS : NV_SUCCESS;
}

// ---- numbers and fields ---------------------------------------------------------------------

char* NV_BinToHex(char* output, const void* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        // The high nibble comes first, so 0x3F becomes "3F". Output needs 2 * count + 1 bytes and
        // must not overlap the input, because writing runs ahead of reading.
        output[2 * i] = kDigits[p[i] >> 4];
        output[2 * i + 1] = kDigits[p[i] & 0xF];
    }
    output[2 * count] = '\0';
    return output + 2 * count;
}

char* NV_BinToHex32(char* output, const void* bytes)
{
    return NV_BinToHex(output, bytes, 32);
}

char* NV_TrimSpaces(char* text)
{
    return text ? NV_StrTrim(text, " ", nullptr) : text;
}

char* NV_TrimRightSpaces(char* text)
{
    // The empty leading set leaves blanks at the front in place.
    return text ? NV_StrTrim(text, "", " ") : text;
}

void NV_SkipLeadingZeros(const char* digits, char* output, size_t* count)
{
    // count is both input and result: "00120" with 5 stores "120" and 3. The memmove below lets
    // output be the same buffer as digits.
    size_t n = *count;
    size_t skip = 0;
    while (skip < n && digits[skip] == '0') ++skip;
    *count = n - skip;
    if (n > skip) std::memmove(output, digits + skip, n - skip);
}

size_t NV_IntToZeroField(int64_t value, int width, char* output)
{
    // The longest value, -9223372036854775808, takes 20 characters and a terminator.
    char text[24];
    NV_StrFromInt64(text, sizeof text, value, 10);
    return NV_ZeroPadField(text, width, output);
}

size_t NV_ZeroPadField(char* text, int width, char* output)
{
    // Output needs at most 31 bytes, whatever width is asked for. " 42 " with width 5 gives
    // "00042", and a null text gives zeros alone.
    size_t w = width <= 0 ? 0 : (width > 30 ? 30 : static_cast<size_t>(width));
    NV_TrimSpaces(text);
    size_t n = text ? strlen(text) : 0;
    const char* src = text;
    if (n > w) {  // too long: the right end of the text stays, as right alignment shows it
        src += n - w;
        n = w;
    }
    std::memset(output, '0', w - n);
    if (n) std::memcpy(output + (w - n), src, n);
    output[w] = '\0';
    return w;
}

int NV_PadField(char* text, int width, char fill, int mode)
{
    int w = width <= 0 ? 0 : (width > 257 ? 257 : width);
    unsigned char f = static_cast<unsigned char>(fill);
    if (f == 0 || f >= 0x80) fill = ' ';
    size_t n = strlen(text);
    size_t uw = static_cast<size_t>(w);
    if (mode == 1) {
        // "abc" at width 2 keeps "bc"; at width 5 with '*' it becomes "**abc". The text has to
        // move before the fill is written, or the fill would destroy its first characters.
        if (n >= uw) {
            std::memmove(text, text + (n - uw), uw);
        } else {
            std::memmove(text + (uw - n), text, n);
            std::memset(text, fill, uw - n);
        }
    } else if (n < uw) {
        std::memset(text + n, fill, uw - n);
    }
    // Needed in every case: the moves above do not carry the terminator, and for a left-aligned
    // text that is too long this write is the cut itself.
    text[uw] = '\0';
    return w;
}

void NV_CenterText(char* output, const char* text, int width)
{
    size_t w = width < 1 ? 0 : static_cast<size_t>(width);
    if (!text) text = "";
    while (IsBlank(*text)) ++text;
    // Trailing blanks are only left out of the count, since the text is const.
    size_t n = strlen(text);
    while (n > 0 && IsBlank(text[n - 1])) --n;
    if (n > w) n = w;
    std::memset(output, ' ', w);
    // An odd remainder goes to the right: "abc" in width 6 starts at offset 1 and has two blanks
    // after it.
    std::memcpy(output + (w - n) / 2, text, n);
    output[w] = '\0';
}

int NV_AllCharsEqual(const char* text, size_t count, char c)
{
    // For a nonzero c the terminator is a mismatch, so a text shorter than count gives 0 without
    // reading past its end.
    for (size_t i = 0; i < count; ++i)
        if (text[i] != c) return 0;
    return 1;
}

int NV_AtoiN(const char* text, size_t length)
{
    if (!text) return 0;
    char copy[11];
    // Copied because NV_StrAtoI takes no length and would read on into the digits that follow. Ten
    // characters and the terminator fill the array.
    size_t n = NV_StrLenN(text, length < 10 ? length : 10);
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return NV_StrAtoI(copy);
}

int NV_RoundHundredths(const char* digits)
{
    if (!digits) return 0;
    size_t n = strlen(digits);
    if (n < 2) return NV_AtoiN(digits, n) > 50 ? 1 : 0;
    int whole = n - 2 > 0 ? static_cast<int>(NV_StrAtoI64N(digits, n - 2)) : 0;
    int cents = NV_AtoiN(digits + n - 2, 2);
    // Exactly 50 does not round up: "1250" gives 12 and "1251" gives 13.
    return whole + (cents > 50 ? 1 : 0);
}

void NV_XorWithTextDigest(int mode, const char* text, uint8_t buffer[32])
{
    char work[1024];
    // Works on a copy, so the masking below leaves the caller's text unchanged.
    size_t n = text ? NV_StrLenN(text, 1023) : 0;
    if (n) std::memcpy(work, text, n);
    work[n] = '\0';

    uint8_t digest[16];
    NV_MD5 ctx;
    NV_Md5Init(&ctx);
    NV_Md5Update(&ctx, work, n);
    NV_Md5Final(digest, &ctx);
    for (int i = 0; i < 16; ++i) buffer[i] ^= digest[i];

    // The length test must come before the two reads, because work is not initialized beyond its
    // terminator. When this branch is taken, bytes 16 to 31 of the buffer stay as they were.
    if (mode != 1 || n < 62 || work[60] != '0' || work[61] != '3') {
        NV_MemWipe(work, sizeof work);
        return;
    }
    const struct {
        size_t from, to;  // 1-based, inclusive
    } kMasks[] = {{7, 8}, {63, 126}, {157, 164}};
    // The second bound keeps the mask within the text: with 100 characters, positions 7-8 and
    // 63-100 are replaced. The length does not change, so both digests cover the same number of
    // bytes.
    for (const auto& m : kMasks)
        for (size_t p = m.from; p <= m.to && p <= n; ++p) work[p - 1] = '0';
    NV_Md5Init(&ctx);
    NV_Md5Update(&ctx, work, n);
    NV_Md5Final(digest, &ctx);
    for (int i = 0; i < 16; ++i) buffer[16 + i] ^= digest[i];
    NV_MemWipe(work, sizeof work);
    NV_MemWipe(digest, sizeof digest);
}

int CompareBrandEntries(const void* a, const void* b)
{
    int32_t a16, b16, a8, b8;
    // Copied with memcpy because an entry need not be aligned for a 32-bit read.
    std::memcpy(&a16, static_cast<const char*>(a) + 16, 4);
    std::memcpy(&b16, static_cast<const char*>(b) + 16, 4);
    if (a16 != b16) return a16 < b16 ? -1 : 1;
    std::memcpy(&a8, static_cast<const char*>(a) + 8, 4);
    std::memcpy(&b8, static_cast<const char*>(b) + 8, 4);
    // Subtracting in 64 bits avoids overflow: 2000000000 and -2000000000 differ by 4000000000,
    // which does not fit an int and is returned as 1. Callers can rely on the sign only.
    int64_t d = static_cast<int64_t>(a8) - b8;
    return d > INT_MAX ? 1 : (d < INT_MIN ? -1 : static_cast<int>(d));
}
